#pragma once

#include <rapidjson/document.h>

#include <string>

// Translations of the interface words the weather panels write themselves
// ("Feels like", weekday abbreviations, ...). One JSON object per language in
// the package's tools/dict/ folder maps each English word to its translation;
// words without one stay English.
//
// Loaded on the thread that applies the configuration while the weather
// worker is stopped; read by that worker only while it draws.
class Dictionary {
public:
    // Replaces the contents with the file for `language` (compared in lower
    // case, e.g. "de-de"), or with nothing for a language without a file.
    void Load(const std::string& language);
    // The translation, or `word` itself.
    std::string Translate(const std::string& word) const;

    // The file name below tools/dict/ for a language, "" when it has none.
    static std::string FileCode(const std::string& language);

private:
    rapidjson::Document document;  // null until a valid object is loaded
};
