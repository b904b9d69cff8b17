#pragma once
// The program's version text: printed in the start banner and published as the service
// version.

namespace IPC {

inline constexpr const char* Version = "1.6.1-2-v00791or";

}  // namespace IPC
