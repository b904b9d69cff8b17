#include "src/app/Startup.h"

#include <cstdio>
#include <memory>

#include "Korvel/Manager/Manager.h"
#include "Korvel/SAM/KeyTool.h"
#include "NFC/Reader/Reader.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "src/app/BuildStamp.h"
#include "src/app/CommandLine.h"
#include "src/app/Config.h"
#include "src/app/Layouts.h"
#include "src/app/MQTTService.h"
#include "src/app/TCPService.h"
#include "src/app/TimeZone.h"
#include "src/app/Version.h"

namespace IPC {

namespace {

using LinuxLib::Log;

std::string banner() {
  return std::string("ORVO Korvel v") + Version + " (" + buildDate() + ", " + buildTime() + ")";
}

void applyOverrides(const CommandLine& options, Config& config) {
  if (!options.device.empty()) config.rfid.setDevice(options.device);
  if (options.global) config.tcp.setLocalonly(false);
  if (options.listenPort != -1) config.tcp.setListenPort(options.listenPort);
  if (options.baudrate != -1) config.rfid.setBaudrate(unsigned(options.baudrate));
}

}  // namespace

int runProgram(int argc, char* argv[]) {
  useSystemTimeZoneWhenUnset();
  // Opened with -e and -c from the start: without a system logger the first lines would
  // otherwise go to the console instead of standard error.
  const CommandLine logOptions = CommandLine::logOptions(argc, argv);
  Log::open("tessan", logOptions.toStderr, logOptions.colour);
  Log::info("%s", banner().c_str());
  const std::string appPath = LinuxLib::Utils::changeToAppPath();
  Log::info("Changed to application path : %s", appPath.c_str());
  std::printf("%s\n", banner().c_str());
  std::fflush(stdout);

  CommandLine options;
  const auto exitCode =
      options.parse(argc, argv, [](char option, const std::string& argument, const std::string& path, bool named) {
        return KST::run(option, argument, KeySettings::forKeyTool(path, named));
      });
  if (exitCode) return *exitCode;

  Log::open("tessan", options.toStderr, options.colour);
  Log::setLevel(options.verbose ? Log::Debug : Log::Info);

  Config config(options.configPath);
  config.keys.apply();
  config.processWide.apply(options.configPath);
  applyOverrides(options, config);
  registerLayouts();

  RFID::ManagerOptions managerOptions;
  managerOptions.samManager = config.samManager.options(options.configPath);
  managerOptions.samStatuses = std::make_shared<RFID::SAMStatusFile>(config.samManager.samStatusFile(options.configPath));
  auto reader = std::make_shared<NFC::Reader>();
  RFID::Manager manager(config.rfid, reader, managerOptions);

  std::unique_ptr<MQTT::Service> mqtt;
  if (config.mqtt.enabled()) {
    mqtt = std::make_unique<MQTT::Service>(config.mqtt, manager);
    mqtt->run(false);
    mqtt->waitConnected(-1);
  }
  std::unique_ptr<TCP::Service> tcp;
  if (config.tcp.enabled()) {
    tcp = std::make_unique<TCP::Service>(config.tcp, manager);
    tcp->run(false);
  }

  manager.runSync();
  return 0;
}

}  // namespace IPC
