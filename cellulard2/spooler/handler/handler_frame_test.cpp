// Identity text out of the modem's answers.
#include "spooler/handler/handler_frame.h"

#include <gtest/gtest.h>

namespace {

struct identity_case {
    const char *answer;
    const char *identity;
};

TEST(HandlerFrame, IdentityFromAnswer)
{
    const identity_case cases[] = {
        {"244911234567890\r\n\r\nOK\r\n", "244911234567890"},
        {"AT+CIMI\r\r\n244911234567890\r\n\r\nOK\r\n", "244911234567890"},
        {"+CGSN: 356938035643809\r\nOK", "356938035643809"},
        {"\r\n 35693 80356 \r\nOK", "35693 80356"},
        {"OK", ""},
        {"", ""},
    };
    for (const identity_case &c : cases) {
        char identity[100];
        identity_from_answer(c.answer, identity, sizeof(identity));
        EXPECT_STREQ(identity, c.identity) << c.answer;
    }
}

}   // namespace
