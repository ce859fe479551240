/*
 * Loads the JSON settings into the shared server context and tells whether they can be used. The
 * text is read whole, parsed, and then handed key by key to small typed readers, which write
 * straight into the context and turn a missing or mistyped key into a log line and a false. Those
 * results are gathered in one flag. The rule on API credentials comes last, because it compares
 * several settings that must have been read by then.
 */
#include "configFile.h"


#include <fstream>
#include <sstream>

#include "serverContext.h"
#include "utils/loopbackAddress.h"
#include "utils/serverLogger.h"

namespace {

// The pointer returned leads into the parsed document and holds only as long as that document
// does. The root must be a JSON object, as rapidjson's member lookup requires.
const rapidjson::Value* findMember(const rapidjson::Value& root, const char* key) {
  // The first member of that name counts.
  const auto it = root.FindMember(key);
  return it == root.MemberEnd() ? nullptr : &it->value;
}

// The result is meant to be returned as the reader's own: an absent optional key counts as
// success.
bool missing(const char* key, bool mandatory) {
  if (!mandatory) return true;
  TV_LOG_ERROR(std::string("Config file error: missing mandatory parameter \"") + key + "\".");
  return false;
}

// Returns false in every case, so a reader can log and fail in one statement.
bool wrongType(const char* key, const char* type) {
  TV_LOG_ERROR(std::string("Config file error: invalid type of \"") + key +
               "\" parameter. It should be " + type + ".");
  return false;
}

}  // namespace

// The value is stored only after the type test, as in the other readers, so a failed read leaves
// the earlier setting in place.
bool readIntParameter(int32_t& target, const rapidjson::Value& root, const char* key,
                      bool mandatory) {
  const rapidjson::Value* v = findMember(root, key);
  if (!v) return missing(key, mandatory);
  // Numbers with a fraction or exponent, or beyond 32 bits, are not integers.
  if (!v->IsInt()) return wrongType(key, "integer");
  target = v->GetInt();
  return true;
}

bool readCountParameter(uint32_t& target, const rapidjson::Value& root, const char* key,
                        bool mandatory) {
  const rapidjson::Value* v = findMember(root, key);
  if (!v) return missing(key, mandatory);
  // The test goes through the signed type, so the largest count is 2147483647: 3000000000 fails
  // IsInt, and -1 fails the sign test.
  if (!v->IsInt() || v->GetInt() < 0) return wrongType(key, "integer");
  target = static_cast<uint32_t>(v->GetInt());
  return true;
}

bool readStringParameter(std::string& target, const rapidjson::Value& root, const char* key,
                         bool mandatory) {
  const rapidjson::Value* v = findMember(root, key);
  if (!v) return missing(key, mandatory);
  if (!v->IsString()) return wrongType(key, "string");
  target = std::string(v->GetString());  // up to the first NUL
  return true;
}

bool readBoolParameter(bool& target, const rapidjson::Value& root, const char* key,
                       bool mandatory) {
  const rapidjson::Value* v = findMember(root, key);
  if (!v) return missing(key, mandatory);
  if (!v->IsBool()) return wrongType(key, "boolean");
  target = v->GetBool();
  return true;
}

bool parseConfigFile(const std::string& path) {
  std::string text;
  {
    // Read to the end rather than by the size the file claims: a directory
    // or a device reports sizes that are not its content.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      text = content.str();
    }
  }
  // A file that can't be opened, one that can't be read and an empty one all end here, since each
  // leaves the text empty.
  if (text.empty()) return false;

  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  // An array or a bare value is valid JSON too, but the member lookups below need an object.
  if (doc.HasParseError() || !doc.IsObject()) return false;

  ServerContext& ctx = getServerContext();
  // The &= operator evaluates its right side even when the flag is already false; a chain of &&
  // would stop at the first bad key. Good values stay in the context even if the result is false.
  bool ok = true;
  ok &= readStringParameter(ctx.RTSP_address, doc, "RTSP_address", true);
  ok &= readIntParameter(ctx.RTSP_port, doc, "RTSP_port", true);
  ok &= readStringParameter(ctx.API_address, doc, "API_address", false);
  ok &= readIntParameter(ctx.API_port, doc, "API_port", false);
  ok &= readStringParameter(ctx.API_username, doc, "API_username", false);
  ok &= readStringParameter(ctx.API_pass, doc, "API_pass", false);
  ok &= readStringParameter(ctx.notification_url, doc, "notification_url", false);
  ok &= readStringParameter(ctx.recordings_prefix, doc, "recordings_prefix", false);
  ok &= readBoolParameter(ctx.stream_switching, doc, "stream_switching", false);
  ok &= readBoolParameter(ctx.mDNS_resolve, doc, "mDNS_resolve", false);
  ok &= readBoolParameter(ctx.io_read_async, doc, "io_read_async", false);
  ok &= readCountParameter(ctx.io_read_thread_count, doc, "io_read_thread_count", false);
  ok &= readCountParameter(ctx.io_read_memory_limit_mb, doc, "io_read_memory_limit_mb", false);
  ok &= readCountParameter(ctx.reader_stall_timeout_ms, doc, "reader_stall_timeout_ms", false);
  ok &= readStringParameter(ctx.log_level, doc, "log_level", false);
  ok &= readBoolParameter(ctx.log_timestamps, doc, "log_timestamps", false);
  ok &= readStringParameter(ctx.log_file_path, doc, "log_file_path", false);

  // Looked up through a const view: rapidjson's non-const iterator comparison
  // is ambiguous under C++20.
  const rapidjson::Value& root = doc;
  const auto ice = root.FindMember("ice_servers");
  // Unlike the keys above, a value here that is not an array, or an element that is not a string,
  // is passed over without an error. Strings are appended to what the list already holds.
  if (ice != root.MemberEnd() && ice->value.IsArray()) {
    for (const auto& element : ice->value.GetArray())
      if (element.IsString()) ctx.ice_servers.emplace_back(element.GetString());
  }

  // The control API answers anyone who can reach its address. Without
  // credentials it may listen on loopback only.
  if (!ctx.API_address.empty() && !ctx.apiAuthorizationEnabled() &&
      !IsLoopbackAddress(ctx.API_address)) {
    TV_LOG_ERROR("Config file error: the HTTP API on \"" + ctx.API_address +
                 "\" needs \"API_username\" and \"API_pass\"; without them it may listen on a "
                 "loopback address only.");
    ok = false;
  }
  return ok;
}
