#pragma once
// Whole-file replacement that never leaves a half-written file behind: the content goes to
// a hidden scratch file beside the target ("." + the target's name + "." + six letters or
// digits), created readable by its owner only, is flushed to disk and then renamed over the
// target. A failed write keeps the old file as it was.
//
// A write holds an exclusive flock on its scratch file, so a scratch file nobody holds was
// left by a write that was killed; the next write of the same target removes it.

#include <string>
#include <vector>

namespace LinuxLib {

class AtomicFile {
 public:
  AtomicFile() = delete;

  struct Outcome {
    bool written = false;
    // Which step failed and why; never any of the content.
    std::string error;
    // Scratch files of killed earlier writes, removed before this one.
    std::vector<std::string> removedScratchFiles;
  };

  static Outcome write(const std::string& path, const std::string& content);
};

}  // namespace LinuxLib
