// A device pairing with curl, the way a user without the companion client would.

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>

#include "listener_fixture.hpp"

namespace agentd::pair_http::testing {
namespace {

struct CurlResult {
  std::string body;
  std::string status;  // the HTTP status curl saw
};

// Posts `body` to `url` with curl; the URL only ever points at 127.0.0.1.
CurlResult curl_post(const std::filesystem::path& folder, const std::string& url,
                     const std::string& body) {
  const auto body_file = folder / "body.json";
  std::ofstream(body_file) << body;
  const std::string command =
      "curl --silent --show-error --noproxy '*' --max-time 20 "
      "-H 'Content-Type: application/json' --data-binary @'" +
      body_file.string() + "' -w '\\n%{http_code}' '" + url + "'";
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[512];
  std::string output;
  while (auto got = ::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
  ::pclose(pipe);
  const auto last_line = output.rfind('\n');
  if (last_line == std::string::npos) return result;
  result.body = output.substr(0, last_line);
  result.status = output.substr(last_line + 1);
  return result;
}

TEST_F(PairListenerTest, CurlPairsADeviceThatTheUserApproves) {
  open_listener();
  const auto posted = curl_post(folder_, urls_.front(), valid_body());
  EXPECT_EQ(posted.status, "200");
  EXPECT_EQ(posted.body, kAcceptedBody);

  const auto pending = await(daemon_->pairing_state());
  ASSERT_EQ(pending.state, "pending");
  ASSERT_TRUE(pending.request);
  EXPECT_FALSE(daemon_->authorize(kDevice, {}));

  auto device = await(daemon_->approve_pairing(pending.request->request_id, {"view", "session"}));
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->device_id, kDevice);
  EXPECT_EQ(device->name, "Phone");
  EXPECT_TRUE(daemon_->authorize(kDevice, {"view", "session"}));
  EXPECT_EQ(await(daemon_->pairing_state()).state, "approved");
}

TEST_F(PairListenerTest, CurlPairingThatTheUserRejectsLeavesTheDeviceUnpaired) {
  open_listener();
  const auto posted = curl_post(folder_, urls_.front(), valid_body());
  EXPECT_EQ(posted.status, "200");
  const auto pending = await(daemon_->pairing_state());
  ASSERT_TRUE(pending.request);

  ASSERT_TRUE(await(daemon_->reject_pairing(pending.request->request_id)));
  EXPECT_EQ(await(daemon_->pairing_state()).state, "rejected");
  EXPECT_FALSE(daemon_->authorize(kDevice, {}));

  // The rejected invitation cannot be presented again.
  const auto again = curl_post(folder_, urls_.front(), valid_body());
  EXPECT_EQ(again.status, "401");
  EXPECT_EQ(again.body, kRefusedBody);
}

}  // namespace
}  // namespace agentd::pair_http::testing
