#pragma once

#include <string>

#include <rapidjson/document.h>

#include "utils/boundedJson.h"

// The services configuration behind "/services.cgi" and "/enabled.cgi".
// Callers hold the application context's services lock around every
// read-change-write.

// Limits of an accepted services document.
inline constexpr size_t kServicesParameterLimit = 4000;  // bytes mirrored into "Services"
inline constexpr int kMaxJsonDepth = static_cast<int>(BoundedJson::kMaxDepth);  // nesting levels of any accepted document

// Stores the text in services.txt through services_tmp.txt, flushed to disk
// and renamed over the old file, mirrors it into the parameter "Services"
// and hands it to the service manager. False (and services.txt, the
// parameter and the running services unchanged) when the file cannot be written.
bool saveServicesConfiguration(const std::string& text);
// The compact text of the first element of services.txt whose "id" prints as
// `id`; "" when there is none.
std::string getServiceById(const std::string& id);
// Replaces every element whose id matches (or appends the element) and saves.
// False, with services.txt kept, when the file holds no readable services
// document (a missing or empty file starts a new one).
bool setServiceById(const std::string& id, const rapidjson::Value& element);
// Removes the services_tmp.txt a save cut off by a kill or power cut left.
void removeStaleServicesTemp();

// The text with credential values masked and "user:password@" taken out of
// URLs, by the rule of every log line (HttpManager::RedactCredentials): a
// document is then in compact form; unchanged when nothing needed masking.
std::string maskServicesCredentials(const std::string& text);
// The text written into the parameter "Services": credential values masked,
// cut to kServicesParameterLimit bytes.
std::string servicesParameterMirror(const std::string& text);
// Parses with the JSON rules of the endpoints: one value and nothing but
// white space after it, no deeper than kMaxJsonDepth. False on any failure.
bool parseJsonDocument(const std::string& text, rapidjson::Document& document);
