#pragma once

// Match elements and live data of the baseball data service as the unit
// tests and the match data fuzz target's seeds share them.

#include <string>
#include <vector>

namespace matchdata {

inline std::string Player(const std::string& name, const std::string& number, const std::string& position) {
    return "[\"" + name + "\",\"" + number + "\",\"" + position + "\",\"\",\"\",\"\"]";
}

// A lineup of `count` players "<prefix> 1".."<prefix> count", numbers from `firstNumber`.
inline std::string Lineup(const std::string& prefix, int count, int firstNumber) {
    std::string out = "{";
    for (int i = 1; i <= count; i++) {
        const std::string name = prefix + " " + std::to_string(i);
        out += (i > 1 ? "," : "") + ("\"" + name + "\":") + Player(name, std::to_string(firstNumber + i), "P" + std::to_string(i));
    }
    return out + "}";
}

inline std::string Match(const std::string& startDate = "2020-05-01 18:05:00", const std::string& extra = "") {
    return R"({"gameId":4711,"startDate":")" + startDate +
           R"(","homeTeamCode":"HOM","awayTeamCode":"AWY","homeLabel":"Home Hawks","awayLabel":"Away Owls","innings":9)" +
           extra + "}";
}

// Live data: the away team bats ("Away 4" against pitcher "Home 1") in the
// top of the third; `extra` members come first, so they win over the defaults.
inline std::string Ott(const std::string& extra = "", const std::string& homeLineup = Lineup("Home", 9, 10),
                       const std::string& awayLineup = Lineup("Away", 9, 20)) {
    return "{" + extra + (extra.empty() ? "" : ",") +
           R"("gamestatus":1,"inning":3,"inninghalf":1,"outs":1,"balls":2,"strikes":1,)"
           R"("runner1":"1","runner2":"0","runner3":"1","runshome":2,"hitshome":5,"errorshome":0,)"
           R"("runsaway":3,"hitsaway":6,"errorsaway":1,"homeruns":[0,1,1],"awayruns":[0,2,0,1],)"
           R"("batter":"Away 4","pitcher":"Home 1","pitcherstats2":"12 P, 8 S",)"
           R"("batterstats1":"1 for 3","batterstats2":"HR, 2 RBI",)"
           R"("homelineup":)" + homeLineup + R"(,"awaylineup":)" + awayLineup + "}";
}

struct Case {
    std::string name;
    std::string match;
    std::string ott;
    std::string error;  // the match state's error text; empty: the update succeeds
};

inline std::vector<Case> Cases() {
    return {
        {"ok", Match(), Ott(), ""},
        {"short-date", Match("2024-05-01 18:05"), Ott(), "Invalid date time string"},
        {"bad-date", Match("2024-05-01T18:05:00"), Ott(), "Invalid date time string"},
        {"far-date", Match("4040-05-01 18:05:00"), Ott(), "Invalid date time string"},
        // Within the clock's range, but too far from now for the time to the start.
        {"ancient-date", Match("1700-05-01 18:05:00"), Ott(), "Invalid date time string"},
        {"distant-date", Match("2200-05-01 18:05:00"), Ott(), "Invalid date time string"},
        {"no-date", R"({"gameId":4711})", Ott(), "Member 'startDate' is not of type string"},
        {"no-status", Match(), R"({"inning":1})", "Member 'gamestatus' is not of type int"},
        {"not-json", Match(), "", "Member 'gamestatus' is not of type int"},
        {"pitcher-stats", Match(), Ott(R"("pitcherstats2":"12 P,")"), "Invalid ott data fetched, pitcher has invalid stats"},
        {"pitcher-stats-words", Match(), Ott(R"("pitcherstats2":"x P, 8 S")"), "Invalid ott data fetched, pitcher has invalid stats"},
        {"same-team", Match(), Ott(R"("pitcher":"Away 1")"), "Batter name could not be assigned to a team"},
        {"unknown-batter", Match(), Ott(R"("batter":"Nobody")"), "Batter name could not be assigned to a team"},
        {"no-lineups", Match(), R"({"gamestatus":1,"pitcher":"a","pitcherstats2":" P,  S","batter":"b"})",
         "Invalid ott data fetched, no team compositions"},
        {"short-player", Match(), Ott("", Lineup("Home", 9, 10), R"({"Away 4":["Away 4","24","SS","",""]})"),
         "Invalid ott data fetched, a player has invalid info"},
        {"lineup-not-object", Match(), Ott(R"("awaylineup":[1,2])"), "Invalid ott data fetched, no team compositions"},
        {"inning-string", Match(), Ott(R"("inning":"3")"), "Member 'inning' is not of type int"},
        {"ott-array", Match(), "[1,2,3]", "Member 'gamestatus' is not of type int"},
        {"deep", Match(), std::string(40, '[') + std::string(40, ']'), "Member 'gamestatus' is not of type int"},
    };
}

}  // namespace matchdata
