/*
 * Parses each row of the shared table and compares all fields, tagging failures with the row's
 * name; the document kept in the message must agree with its isObject flag too.
 */
#include <gtest/gtest.h>

#include "api/wsClientMessage.h"
#include "wsClientMessageCases.h"

namespace {

TEST(WsClientMessage, ReadsEveryCaseOfTheTable) {
    for (const auto& c : wsClientMessageCases()) {
        SCOPED_TRACE(c.name);
        const WsClientMessage message = WsClientMessage::Parse(c.text);
        EXPECT_EQ(message.isObject, c.isObject);
        EXPECT_EQ(message.authorization, c.authorization);
        EXPECT_EQ(message.serviceId, c.serviceId);
        EXPECT_EQ(message.serviceName, c.serviceName);
        EXPECT_EQ(message.command, c.command);
        EXPECT_EQ(message.document.IsObject(), c.isObject);
    }
}

}  // namespace
