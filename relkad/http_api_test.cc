// SPDX-License-Identifier: MIT
// relkad's requests on the emulated line: what each answers, what reaches
// the box, and that nothing a bad request asks is switched.
#include "relkad/http_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/lab_file.h"
#include "sim/frame_decoder.h"
#include "tests/case_name.h"
#include "tests/line_fixture.h"

namespace {

const char kLab[] =
    "[line.bench]\ndevice = \"/dev/relka\"\n"
    "[box.top]\nline = \"bench\"\naddress = 1\n"
    "[outlet.web1]\nbox = \"top\"\noutlet = 3\n"
    "[outlet.db1]\nbox = \"top\"\noutlet = 1\n";

const char kToken[] = "correct-horse-battery-staple";

http_request request(const std::string& method, const std::string& path,
                     const std::string& body = "") {
  http_request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.client = "127.0.0.1";
  r.host = "127.0.0.1:7421";
  return r;
}

class http_api_test : public line_test {
 protected:
  void SetUp() override {
    line_test::SetUp();
    write_file(folder_.file("lab.toml"), kLab);
    std::string error;
    ASSERT_TRUE(load_lab_file(folder_.file("lab.toml"), &lab_, &error))
        << error;
  }

  http_api& api(const std::string& token = "", bool loopback = true) {
    api_settings settings;
    settings.token = token;
    settings.loopback_only = loopback;
    settings.state_dir = folder_.path();
    settings.wait = 0.5;
    api_ = std::make_unique<http_api>(lab_, settings, workers_);
    return *api_;
  }

  scoped_folder folder_;
  lab_file lab_;
  line_workers workers_;
  std::unique_ptr<http_api> api_;
};

TEST_F(http_api_test, SwitchesReadsAndCyclesByName) {
  http_api& a = api();
  EXPECT_EQ(409, a.handle(request("GET", "/outlet/top/3")).status)
      << "an unknown state is an error, never a guess";
  EXPECT_EQ(409, a.handle(request("PUT", "/api/v1/outlets/web1",
                                  "{\"state\":\"on\"}"))
                     .status)
      << "one outlet of a box whose state is unknown";
  http_response all =
      a.handle(request("PUT", "/api/v1/boxes/top",
                       "{\"state\":\"off\",\"outlets\":[1,2,3,4,5,6,7,8]}"));
  EXPECT_EQ(200, all.status) << all.body;
  http_response both = a.handle(request(
      "PUT", "/api/v1/boxes/top", "{\"state\":\"on\",\"outlets\":[1,3]}"));
  EXPECT_EQ(200, both.status) << both.body;
  EXPECT_NE(std::string::npos, both.body.find("\"mask\":5")) << both.body;
  EXPECT_EQ("1", a.handle(request("GET", "/outlet/top/3")).body);
  EXPECT_EQ("0", a.handle(request("PUT", "/outlet/top/3", "0\n")).body);
  http_response cycled =
      a.handle(request("POST", "/api/v1/outlets/db1/cycle", "{\"delay\":0.2}"));
  EXPECT_EQ(200, cycled.status) << cycled.body;
  EXPECT_NE(std::string::npos, cycled.body.find("\"state\":\"on\""));
  EXPECT_EQ((std::vector<int>{0x00, 0x05, 0x01, 0x00, 0x01}), frame_masks())
      << "two outlets in one frame; a cycle off and on again";
  http_response lab = a.handle(request("GET", "/api/v1/lab"));
  EXPECT_NE(std::string::npos, lab.body.find("\"name\":\"web1\"")) << lab.body;
}

struct refusal_case {
  const char* name;
  http_request request;
  int status;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

http_request with(http_request r, void (*change)(http_request&)) {
  change(r);
  return r;
}

class http_api_refusal_test : public http_api_test,
                              public testing::WithParamInterface<refusal_case> {
};

// Bad input of every kind is refused with its status, switches nothing,
// and leaves the service answering.
TEST_P(http_api_refusal_test, RefusesAndSwitchesNothing) {
  http_api& a = api();
  ASSERT_EQ(
      200,
      a.handle(request("PUT", "/api/v1/boxes/top",
                       "{\"state\":\"off\",\"outlets\":[1,2,3,4,5,6,7,8]}"))
          .status);
  settle_closed();
  EXPECT_EQ(GetParam().status, a.handle(GetParam().request).status);
  EXPECT_TRUE(port_writes(line->changes()).empty()) << "something was sent";
  EXPECT_EQ(200, a.handle(request("GET", "/api/v1/lab")).status);
}

const std::string kOn = "{\"state\":\"on\"}";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, http_api_refusal_test, testing::Values(
    refusal_case{"UnknownOutlet", request("PUT", "/api/v1/outlets/web9", kOn), 404},
    refusal_case{"UnknownBox", request("PUT", "/outlet/rack/3", "1"), 404},
    refusal_case{"OutletNine", request("PUT", "/outlet/top/9", "1"), 404},
    refusal_case{"NotJson", request("PUT", "/api/v1/outlets/web1", "on"), 400},
    refusal_case{"NoState", request("PUT", "/api/v1/outlets/web1", "{\"state\":1}"), 400},
    refusal_case{"BadOutletList", request("PUT", "/api/v1/boxes/top", "{\"state\":\"on\",\"outlets\":[0,9]}"), 400},
    refusal_case{"NegativeDelay", request("POST", "/api/v1/outlets/web1/cycle", "{\"delay\":-1}"), 400},
    refusal_case{"LabgridBody", request("PUT", "/outlet/top/3", "on"), 400},
    refusal_case{"DotDot", request("PUT", "/api/v1/outlets/../lab", kOn), 404},
    refusal_case{"Escaped", request("PUT", "/api/v1/outlets/web1%00", kOn), 404},
    refusal_case{"DoubleSlash", request("PUT", "/api/v1//outlets/web1", kOn), 404},
    refusal_case{"WrongMethod", request("DELETE", "/api/v1/outlets/web1"), 405},
    refusal_case{"CycleByPut", request("PUT", "/api/v1/outlets/web1/cycle", "{}"), 405},
    refusal_case{"StateChangeByGet", request("GET", "/api/v1/outlets/web1/cycle"), 405},
    refusal_case{"TooLarge", with(request("PUT", "/api/v1/outlets/web1", kOn),
        [](http_request& r) { r.body_too_large = true; }), 413},
    refusal_case{"OtherSite", with(request("PUT", "/outlet/top/3", "1"),
        [](http_request& r) { r.origin = "http://evil.example"; }), 403},
    refusal_case{"OwnOriginWithoutPageHeader", with(request("PUT", "/outlet/top/3", "1"),
        [](http_request& r) { r.origin = "http://127.0.0.1:7421"; }), 403},
    refusal_case{"CrossSiteFetch", with(request("POST", "/api/v1/outlets/web1/cycle", "{}"),
        [](http_request& r) { r.fetch_site = "cross-site"; r.page_request = "1"; }), 403},
    refusal_case{"ReboundName", with(request("PUT", "/outlet/top/3", "1"),
        [](http_request& r) { r.host = "evil.example:7421"; }), 403}),
    by_name());
// clang-format on

// Off loopback a token is needed, by HTTP Basic, any user name.
TEST_F(http_api_test, TokenIsNeededWhereAsked) {
  http_api& a = api(kToken, false);
  http_request get = request("GET", "/api/v1/lab");
  get.host = "192.0.2.1:7421";
  http_response none = a.handle(get);
  EXPECT_EQ(401, none.status);
  ASSERT_FALSE(none.headers.empty());
  EXPECT_EQ("WWW-Authenticate", none.headers[0].first);
  get.authorization = "Basic bGFiOndyb25nLXRva2Vu";  // lab:wrong-token
  EXPECT_EQ(401, a.handle(get).status);
  // lab:correct-horse-battery-staple
  get.authorization = "Basic bGFiOmNvcnJlY3QtaG9yc2UtYmF0dGVyeS1zdGFwbGU=";
  EXPECT_EQ(200, a.handle(get).status);
}

// A page of our own switches: same origin, and the header only it sends.
TEST_F(http_api_test, OwnPageMaySwitch) {
  http_api& a = api();
  http_request r = request("PUT", "/api/v1/boxes/top",
                           "{\"state\":\"on\",\"outlets\":[1,2,3,4,5,6,7,8]}");
  r.origin = "http://127.0.0.1:7421";
  r.fetch_site = "same-origin";
  r.page_request = "1";
  EXPECT_EQ(200, a.handle(r).status);
  http_response page = a.handle(request("GET", "/"));
  EXPECT_EQ("text/html; charset=utf-8", page.content_type);
  EXPECT_NE(std::string::npos, page.body.find("X-Relkad-Request"));
}

}  // namespace
