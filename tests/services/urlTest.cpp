#include <gtest/gtest.h>

#include "utils/url.h"

namespace {

TEST(UrlTest, ToStringSelectsPartsByFlag) {
    Url url;
    url.scheme = "http";
    url.host = "192.168.0.90";
    url.port = "80";
    url.path = "/axis-cgi/param.cgi?action=list";
    url.user = "root";
    url.password = "pa%3Ass";
    struct Case {
        int flags;
        const char* expected;
    } cases[] = {
        {255, "http://root:pa%3Ass@192.168.0.90:80/axis-cgi/param.cgi?action=list"},
        {15, "http://192.168.0.90:80/axis-cgi/param.cgi?action=list"},
        {1 | 2, "http://192.168.0.90"},
        {8, "/axis-cgi/param.cgi?action=list"},
        {16, "root:pa%3Ass@"},
        {0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url.ToString(c.flags), c.expected) << c.flags;
    }
    url.password.clear();
    EXPECT_EQ(url.ToString(255), "http://192.168.0.90:80/axis-cgi/param.cgi?action=list");
    url.port.clear();
    EXPECT_EQ(url.ToString(255), "http://192.168.0.90/axis-cgi/param.cgi?action=list");
}

TEST(UrlTest, ParseSplitsTheParts) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"http://u:p@host:8080/a/b?q=1", "http", "u", "p", "host", "8080", "/a/b?q=1"},
        {"https://host/x", "https", "", "", "host", "", "/x"},
        {"http://host:80", "http", "", "", "host", "", ":80"},
        {"http://host", "http", "", "", "", "", "host"},
        {"http://host/", "http", "", "", "", "", "host"},  // one trailing "/" removed first
        {"host:1/p", "", "", "", "host", "1", "/p"},
        {"http://onlyuser@host/p", "http", "", "", "host", "", "/p"},
        {"", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.text, c.text);
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.user, c.user) << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
    }
}

TEST(UrlTest, WritesBackWhatItParsed) {
    for (const char* text : {"http://host:80", "http://host", "http://u:p@h:1/x?y=z", "https://h/p"}) {
        EXPECT_EQ(Url(text).ToString(255), text);
    }
}

}  // namespace
