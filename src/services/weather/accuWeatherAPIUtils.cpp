#include "services/weather/accuWeatherAPIUtils.h"

#include <curl/curl.h>

#include <cstdint>

#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/rootPath.h"
#include "services/weather/weatherData.h"

namespace AccuWeatherAPIUtils {
namespace {

const char* CachePrefix(DataFlag kind) {
    switch (kind) {
        case Current: return "accuweatherAPICacheCurrent_";
        case OneDay: return "accuweatherAPICacheForecast1_";
        default: return "accuweatherAPICacheForecast5_";
    }
}

// Leading decimal digits as an unsigned 32-bit number; 0 without digits.
// Longer digit runs wrap as a 32-bit unsigned conversion does.
uint32_t ReadStamp(const std::string& line) {
    uint32_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

struct CacheContent {
    std::string stamp;
    std::string url;
    std::string body;
};

// Line 1 the stamp, line 2 the URL, every further line the body, each of
// those lines given back with a "\n".
bool ReadCache(const std::string& path, CacheContent& cache) {
    std::string text;
    // Stamp and URL lines on top of the largest answer.
    if (!FileUtils::ReadOwnRegularFile(path, kMaxAnswerBytes + 64 * 1024, text)) return false;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        if (line == 0) {
            cache.stamp.assign(text, pos, end - pos);
        } else if (line == 1) {
            cache.url.assign(text, pos, end - pos);
        } else {
            cache.body.append(text, pos, end - pos);
            cache.body += '\n';
        }
        ++line;
        pos = end + 1;
    }
    return true;
}

// A good answer: a success status and the JSON its reader takes. An error
// kept for the whole window would be read back as if it were the weather.
bool IsGoodAnswer(DataFlag kind, const HttpManager::Response& response, Units units) {
    if (response.status < 200 || response.status > 299) return false;
    if (kind == Current) {
        CurrentConditions conditions;
        return parseCurrentConditions(conditions, response.body, units);
    }
    Forecast forecast;
    return parseDailyForecasts(forecast, response.body, units, kind == OneDay ? 1 : 5);
}

}  // namespace

std::string RequestPath(DataFlag kind, const std::string& locationKey, const std::string& language, Units units) {
    const std::string lang = language.empty() ? "en-us" : language;
    if (kind == Current) {
        return "/currentconditions/v1/" + locationKey + "?language=" + lang + "&details=true";
    }
    return std::string("/forecasts/v1/daily/") + (kind == OneDay ? "1" : "5") + "day/" + locationKey +
           "?language=" + lang + "&details=true&metric=" + (units == Units::Metric ? "true" : "false");
}

std::string RequestUrl(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                       const std::string& locationKey, const std::string& language, Units units) {
    return serverUrl + "/index.php?p=Quillvista&a=AccuWeatherProxy&serial_number=" + serialNumber +
           "&q=" + HttpManager::UrlEncode(RequestPath(kind, locationKey, language, units));
}

std::string CacheFilePath(DataFlag kind, const std::string& cacheId) {
    return RootPath::Fixed("/tmp/") + CachePrefix(kind) + cacheId;
}

std::string WeatherRequest(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                           const std::string& locationKey, const std::string& language, Units units,
                           const std::string& cacheId, const std::atomic<bool>* stop) {
    return WeatherRequestAt(kind, serverUrl, serialNumber, locationKey, language, units, cacheId,
                            std::time(nullptr), stop);
}

std::string WeatherRequestAt(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                             const std::string& locationKey, const std::string& language, Units units,
                             const std::string& cacheId, std::time_t now, const std::atomic<bool>* stop) {
    const std::string url = RequestUrl(kind, serverUrl, serialNumber, locationKey, language, units);
    Logger::Log("AccuWeather request: " + HttpManager::RedactCredentials(url), Logger::Debug);

    const std::string cachePath = CacheFilePath(kind, cacheId);
    CacheContent cache;
    if (ReadCache(cachePath, cache) && !cache.stamp.empty() && !cache.url.empty() && cache.url == url &&
        !cache.body.empty() &&
        static_cast<double>(now) - static_cast<double>(ReadStamp(cache.stamp)) <= kCacheSeconds) {
        return cache.body;
    }

    const auto setup =
        HttpManager::AbortWhenSet(stop, [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip"); });
    auto response = HttpManager::Get(url, "", kTimeoutSeconds, setup, kMaxAnswerBytes);
    if (!response || response->curlCode != 0 || response->body.empty()) {
        return {};
    }
    // The reader that follows reports a bad answer; it is asked for again on
    // the next pass.
    if (!IsGoodAnswer(kind, *response, units)) return response->body;
    // Through a new file renamed into place: a link planted in the shared
    // folder is replaced, not written through. A failed write is not an error.
    FileUtils::ReplaceFileNoFollow(cachePath, std::to_string(static_cast<long>(now)) + "\n" + url + "\n" +
                                                  response->body);
    return response->body;
}

}  // namespace AccuWeatherAPIUtils
