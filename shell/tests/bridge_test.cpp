/*
 * Checks which addresses is_openable_url accepts and how dispatch treats messages from the page.
 * Each dispatch test passes an operation, an address and a sender, with a Recorder standing in for
 * the desktop. The tests look at the reply and also at what the Recorder noted, so a refusal that
 * still reached the desktop would fail.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bridge.h"

namespace pellori {
namespace {

TEST(OpenableUrl, AcceptsOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://store.example.com/buy?id=1", "http://example.com", "HTTPS://EXAMPLE.COM/",
                          "mailto:someone@example.com", "tel:+886-2-1234-5678", "https://user@host:8443/x",
                          "mailto:a@b.c?subject=attach&body=attachment", "mailto:a@b.c?cc=d@e.f"})
    EXPECT_TRUE(is_openable_url(url)) << url;
  // Covers near misses of the accepted forms: missing hosts, stray whitespace, malformed schemes.
  // For mailto the parameter name counts, in any case and also when escaped: %61ttach decodes to
  // attach and is refused, while subject=attach above passes.
  for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi", "/relative/path",
                          "relative.html", "//example.com/x", "https:example.com", "https://", "https:///path",
                          "https://:80/", " https://example.com", "https://exa mple.com", "https://example.com\n",
                          "mailto:", "ftp://example.com", "pellori://app/index.html", "smb://host/share", "mailto:a@b.c?attach=/etc/passwd",
                          "mailto:a@b.c?subject=x&Attachment=~/.ssh/id_rsa", "mailto:a@b.c?%61ttach=x",
                          "1http://example.com", "ht~tp://x"})
    EXPECT_FALSE(is_openable_url(url)) << url;
}

const std::string kApp = "pellori://app/index.html";

// Notes each desktop call in place of making it. open_error is what the opener returns; empty, as
// at first, means success.
struct Recorder {
  std::vector<std::string> opened;
  int drags = 0, zooms = 0;
  std::string open_error;
  // The callbacks hold this, so the Recorder must outlive the services made from it.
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
  auto reply = dispatch({"version", "", kApp}, r.services());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "0.2.1");
}

TEST(Bridge, OpensAcceptedAddressesAndRefusesTheRestWithoutCallingTheDesktop) {
  Recorder r;
  EXPECT_TRUE(dispatch({"openUrl", "https://example.com/buy", kApp}, r.services()).ok);
  auto refused = dispatch({"openUrl", "file:///etc/passwd", kApp}, r.services());
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.value.empty());
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://example.com/buy"});

  // Read at the time of the call, so setting it now makes the next opening fail; its text must
  // come back as the reply.
  r.open_error = "no handler";
  auto failed = dispatch({"openUrl", "mailto:a@b.c", kApp}, r.services());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no handler");
}

TEST(Bridge, RunsWindowCommandsAndRejectsUnknownOperations) {
  Recorder r;
  EXPECT_TRUE(dispatch({"startDrag", "", kApp}, r.services()).ok);
  EXPECT_TRUE(dispatch({"toggleZoom", "", kApp}, r.services()).ok);
  EXPECT_EQ(r.drags, 1);
  EXPECT_EQ(r.zooms, 1);
  EXPECT_FALSE(dispatch({"", "", kApp}, r.services()).ok);
  EXPECT_FALSE(dispatch({"exec", "ls", kApp}, r.services()).ok);
  EXPECT_TRUE(r.opened.empty());
}

TEST(Bridge, RefusesMessagesFromDocumentsOutsideTheApplicationOrigin) {
  Recorder r;
  // Includes lookalikes: another host, a host that merely begins with app, and a blob: address
  // that contains the origin.
  for (const char* sender : {"", "http://127.0.0.1:8080/", "https://app/", "pellori://other/index.html",
                             "pellori://application/", "blob:pellori://app/1234", "about:blank"}) {
    EXPECT_FALSE(dispatch({"version", "", sender}, r.services()).ok) << sender;
    EXPECT_FALSE(dispatch({"openUrl", "https://example.com/", sender}, r.services()).ok) << sender;
    EXPECT_FALSE(dispatch({"startDrag", "", sender}, r.services()).ok) << sender;
  }
  EXPECT_TRUE(r.opened.empty());
  EXPECT_EQ(r.drags, 0);
  // Any path of the application origin is accepted, with a query too, not just the entry page.
  EXPECT_TRUE(dispatch({"version", "", "pellori://app/tests/browser/runner.html?only=x"}, r.services()).ok);
}

}  // namespace
}  // namespace pellori
