#pragma once
// The message record that the request/response client hands to handlers and publishes.
// Its QoS numbers are the client's own, not the MQTT levels: see the mapping functions.

#include <string>

namespace MQTT {

enum class QoS : int { AtLeastOnce = 0, AtMostOnce = 1, ExactlyOnce = 2 };
enum class Retained : int { Yes = 0, No = 1 };

struct Message {
  std::string topic;
  std::string payload;
  Retained retained = Retained::No;
  QoS qos = QoS::AtLeastOnce;
};

// The MQTT level a QoS value is sent at; values other than AtLeastOnce and ExactlyOnce go
// out at level 0.
inline int toMqttLevel(QoS qos) {
  switch (qos) {
    case QoS::AtLeastOnce:
      return 1;
    case QoS::ExactlyOnce:
      return 2;
    default:
      return 0;
  }
}

inline QoS fromMqttLevel(int level) {
  switch (level) {
    case 1:
      return QoS::AtLeastOnce;
    case 2:
      return QoS::ExactlyOnce;
    default:
      return QoS::AtMostOnce;
  }
}

}  // namespace MQTT
