#include <gtest/gtest.h>

#include <vector>

#include "bridge.h"

namespace pellori {
namespace {

TEST(OpenableUrl, AcceptsOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://store.example.com/buy?id=1", "http://example.com", "HTTPS://EXAMPLE.COM/",
                          "mailto:someone@example.com", "tel:+886-2-1234-5678", "https://user@host:8443/x"})
    EXPECT_TRUE(is_openable_url(url)) << url;
  for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi", "/relative/path",
                          "relative.html", "//example.com/x", "https:example.com", "https://", "https:///path",
                          "https://:80/", " https://example.com", "https://exa mple.com", "https://example.com\n",
                          "mailto:", "ftp://example.com", "pellori://app/index.html", "smb://host/share",
                          "1http://example.com", "ht~tp://x"})
    EXPECT_FALSE(is_openable_url(url)) << url;
}

struct Recorder {
  std::vector<std::string> opened;
  int drags = 0, zooms = 0;
  std::string open_error;
  ShellServices services() {
    return {[this](const std::string& url) {
              opened.push_back(url);
              return open_error;
            },
            [this] { ++drags; }, [this] { ++zooms; }};
  }
};

TEST(Bridge, AnswersTheVersion) {
  Recorder r;
  auto reply = dispatch({"version", ""}, r.services());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "0.2.1");
}

TEST(Bridge, OpensAcceptedAddressesAndRefusesTheRestWithoutCallingTheDesktop) {
  Recorder r;
  EXPECT_TRUE(dispatch({"openUrl", "https://example.com/buy"}, r.services()).ok);
  auto refused = dispatch({"openUrl", "file:///etc/passwd"}, r.services());
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.value.empty());
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://example.com/buy"});

  r.open_error = "no handler";
  auto failed = dispatch({"openUrl", "mailto:a@b.c"}, r.services());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no handler");
}

TEST(Bridge, RunsWindowCommandsAndRejectsUnknownOperations) {
  Recorder r;
  EXPECT_TRUE(dispatch({"startDrag", ""}, r.services()).ok);
  EXPECT_TRUE(dispatch({"toggleZoom", ""}, r.services()).ok);
  EXPECT_EQ(r.drags, 1);
  EXPECT_EQ(r.zooms, 1);
  EXPECT_FALSE(dispatch({"", ""}, r.services()).ok);
  EXPECT_FALSE(dispatch({"exec", "ls"}, r.services()).ok);
  EXPECT_TRUE(r.opened.empty());
}

}  // namespace
}  // namespace pellori
