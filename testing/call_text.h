// A recorded call as test tables write it: the method's short name, then
// its first request in protobuf text format on one line.
//
//   EXPECT_EQ(testkit::callText(cloud.calls()[0]), R"(EndSession station_id: "st-1")");
#pragma once

#include <string>
#include <vector>

#include "testing/grpcscript.h"

namespace testkit {

// "ListSessions" for a call without fields, `GetSession session_id: "s1"`
// otherwise; a request that does not parse fails the test.
std::string callText(const RecordedCall& call);
// callText of each call from index `from` on.
std::vector<std::string> callTexts(const std::vector<RecordedCall>& calls, size_t from = 0);

}  // namespace testkit
