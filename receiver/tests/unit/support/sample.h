// A report as the player's program writes it: two targets, the second one not resolved.
#pragma once

#include <string>

namespace receiver::test {

// Builds the report as one line of JSON around the given name, for tests that need a valid body.
// The name is pasted in as it is, so quotes and backslashes must arrive already escaped for JSON.
// The same name gives the same bytes, which is how tests make a retry. Tests also check the two
// hosts, their order and the 480 minutes, so a change here must be carried over there.
inline std::string sampleReport(const std::string& name = "小明") {
    return "{\"v\":1,\"tool\":\"Corvantis 1.0\",\"name\":\"" + name +
           "\",\"note\":\"晚上九點後\\\"卡頓\\\"\",\"os\":\"Windows 10 (10.0.19045) x64\","
           "\"localTime\":\"2026-12-24 21:05:09\",\"tzMinutes\":480,\"durationSec\":37.4,\"targets\":["
           "{\"host\":\"game.velmora.example\",\"dns\":{\"ok\":true,\"ms\":12.0,\"ip\":\"192.0.2.10\",\"err\":\"\"},"
           "\"ping\":{\"sent\":50,\"ok\":49,\"min\":31.0,\"avg\":35.2,\"max\":80.1,\"jitter\":3.4,\"err\":\"要求逾時\"},"
           "\"tcp\":[{\"port\":10100,\"sent\":30,\"ok\":30,\"min\":32.0,\"avg\":36.0,\"max\":41.0,\"jitter\":1.2,\"err\":\"\"},"
           "{\"port\":10141,\"sent\":30,\"ok\":1,\"min\":33.0,\"avg\":33.0,\"max\":33.0,\"jitter\":null,\"err\":\"連線逾時\"}]},"
           "{\"host\":\"nowhere.example\",\"dns\":{\"ok\":false,\"ms\":3.5,\"ip\":\"\",\"err\":\"解析失敗 (11001)\"},"
           "\"ping\":{\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,\"err\":\"\"},"
           "\"tcp\":[{\"port\":10100,\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,\"err\":\"\"},"
           "{\"port\":10141,\"sent\":0,\"ok\":0,\"min\":null,\"avg\":null,\"max\":null,\"jitter\":null,\"err\":\"\"}]}]}";
}

}  // namespace receiver::test
