/*
 * Loads one JSON dictionary for a language and looks words up in it. Load empties the document
 * first and keeps only a file that parses to an object, so after an unknown language or a failed
 * read it holds nothing and Translate gives each word back unchanged. Load may be called again to
 * change the language.
 */
#include "services/weather/dictionary.h"

#include <cstring>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

std::string Dictionary::FileCode(const std::string& language) {
    static const struct {
        const char* language;
        const char* code;
    } kFiles[] = {
        {"cs-cz", "cs"}, {"nl-nl", "nl"}, {"fr-fr", "fr"},       {"de-de", "de"},       {"ru-ru", "ru"}, {"es-es", "es"},
        {"zh-hk", "zh-hk"}, {"zh-cn", "zh-cn"}, {"ja-jp", "ja"}, {"ko-kr", "ko"}, {"sv-se", "sv-se"},
    };
    const std::string lower = StringUtils::ToLowerCopy(language);
    for (const auto& entry : kFiles) {
        if (lower == entry.language) return entry.code;
    }
    // An empty code tells Load that there is no file for this language, as with "en-us", which the
    // table lacks.
    return {};
}

void Dictionary::Load(const std::string& language) {
    // A fresh document also frees the old one's memory pool.
    rapidjson::Document().Swap(document);
    const std::string code = FileCode(language);
    if (code.empty()) return;
    const std::string path = RootPath::ToolsDir() + "dict/" + code;
    Logger::Log("Installing " + path + " dictionary.", Logger::Debug);
    const std::string text = FileUtils::ReadFile(path);
    if (text.empty()) {
        Logger::Log("Translation not found.", Logger::Warning);
        return;
    }
    document.Parse(text.c_str());
    if (document.HasParseError() || !document.IsObject()) {
        Logger::Log("Invalid dictionary file.", Logger::Warning);
        // A failed parse or a root such as an array is thrown away, because Translate needs an
        // object.
        rapidjson::Document().Swap(document);
    }
}

std::string Dictionary::Translate(const std::string& word) const {
    // Taken up to the first NUL, as a C string would be.
    const std::string key(word.c_str());
    if (key.empty() || !document.IsObject()) return word;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        if (it->name.GetStringLength() == key.size() && std::memcmp(it->name.GetString(), key.data(), key.size()) == 0) {
            // A key that is found but has a non-text value also falls back to the word.
            return it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength()) : word;
        }
    }
    return word;
}
