#pragma once
// Topic helpers shared by the MQTT connection and the request/response client.

#include <string>

namespace MQTT {

// Whether a message on the topic may carry key material: any topic with a level "sam"
// that has further levels below it. Such payloads never reach a log.
bool carriesSecrets(const std::string& topic);

// Filter matching with '+' and '#'. A level counts as a wildcard by its last character,
// and a trailing '#' without any '+' is a plain text prefix (so "a/#" also matches "ab").
bool topicMatch(const std::string& topic, std::string filter);

// The topic with the first occurrence of part taken out, "//" collapsed and one leading
// '/' dropped; unchanged when either is empty or part does not occur.
std::string removeTopicPart(const std::string& topic, const std::string& part);

}  // namespace MQTT
