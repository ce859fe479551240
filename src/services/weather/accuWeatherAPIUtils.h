#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Weather answers come through the weather proxy at the "ServerURL" parameter,
// which forwards an AccuWeather path and returns AccuWeather's JSON for it.
// Each answer is kept in a small file in the shared temporary folder and
// reused while the same request is younger than kCacheSeconds.
namespace AccuWeatherAPIUtils {

// Bits, so that a panel can ask for several kinds at once.
enum DataFlag : int {
    Current = 1,   // current conditions
    OneDay = 2,    // daily forecast for 1 day
    FiveDays = 4,  // daily forecast for 5 days
};

enum class Units : int { Metric = 0, Imperial = 1 };

// Seconds a cached answer is reused for the same request URL.
constexpr double kCacheSeconds = 900.0;
// Largest answer accepted from the proxy (after gzip decoding) or from a
// cache file; a five-day forecast with details is about 15 KiB.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// Seconds one proxy request may take.
constexpr int kTimeoutSeconds = 10;

// The AccuWeather path asked for; an empty language is "en-us".
std::string RequestPath(DataFlag kind, const std::string& locationKey, const std::string& language, Units units);
// serverUrl + the proxy's query with the serial number and the encoded path.
std::string RequestUrl(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                       const std::string& locationKey, const std::string& language, Units units);
// "<root>/tmp/accuweatherAPICache<Current_|Forecast1_|Forecast5_>" + cacheId.
std::string CacheFilePath(DataFlag kind, const std::string& cacheId);

// The answer body, from the cache file or the proxy; empty when there is none
// (transfer failed, empty or oversized body). A fresh good answer (a success
// status and JSON that its reader takes) replaces the cache file; any other
// answer is returned for the caller to report, and not kept. A stale cache is
// never used when the proxy fails.
// cacheId: the calling service's id in decimal, so services never share a file.
// stop (may be null): the caller's stop flag; once set, a transfer in flight
// is aborted within a fraction of a second and gives nothing.
std::string WeatherRequest(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                           const std::string& locationKey, const std::string& language, Units units,
                           const std::string& cacheId, const std::atomic<bool>* stop = nullptr);
// The same at a given time (seconds since the Unix epoch) for the cache window.
std::string WeatherRequestAt(DataFlag kind, const std::string& serverUrl, const std::string& serialNumber,
                             const std::string& locationKey, const std::string& language, Units units,
                             const std::string& cacheId, std::time_t now, const std::atomic<bool>* stop = nullptr);

}  // namespace AccuWeatherAPIUtils
