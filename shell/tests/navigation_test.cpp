/*
 * Checks three separate rules of the shell: where a navigation may go, whether a failed interface
 * is reloaded or ends the program, and which asset paths may be served. The navigation and path
 * checks are plain tables of input and expected answer, and a failing row prints its input.
 * InterfaceWatch alone carries state from call to call, so the order of its calls is what those
 * tests check.
 */
#include <gtest/gtest.h>

#include "asset_names.h"
#include "interface_watch.h"
#include "navigation.h"

namespace pellori {
namespace {

using Kind = NavigationKind;
using Decision = NavigationDecision;

TEST(Navigation, KeepsDocumentsOnTheApplicationOrigin) {
  struct Case {
    const char* uri;
    Kind kind;
    Decision expected;
  };
  // The verdict depends on the address and on how it was reached: a clicked https link opens
  // externally, while a form sent to the same host is refused. The rows for "application" and
  // "app.evil" fail if the host is matched only by its first letters.
  const Case cases[] = {
      {"pellori://app/index.html", Kind::kOther, Decision::kAllow},
      {"pellori://app/", Kind::kReload, Decision::kAllow},
      {"pellori://app/tests/browser/runner.html?only=zip", Kind::kOther, Decision::kAllow},
      {"pellori://app/index.html#shelf", Kind::kLinkClick, Decision::kAllow},
      // Followed links to the web, mail and phone go to the desktop's programs.
      {"https://store.example.com/buy", Kind::kLinkClick, Decision::kOpenExternally},
      {"mailto:a@b.c", Kind::kLinkClick, Decision::kOpenExternally},
      // Scripted moves, form submissions and dropped links do not leave the interface.
      {"http://127.0.0.1:8080/", Kind::kOther, Decision::kRefuse},
      {"https://store.example.com/redeem", Kind::kFormSubmission, Decision::kRefuse},
      {"file:///etc/passwd", Kind::kOther, Decision::kRefuse},
      {"file:///home/user/book.epub", Kind::kLinkClick, Decision::kRefuse},
      {"mailto:a@b.c?attach=/etc/passwd", Kind::kLinkClick, Decision::kRefuse},
      {"javascript:alert(1)", Kind::kLinkClick, Decision::kRefuse},
      {"pellori://application/index.html", Kind::kOther, Decision::kRefuse},
      {"pellori://app.evil/index.html", Kind::kOther, Decision::kRefuse},
      {"data:text/html,<p>x", Kind::kOther, Decision::kRefuse},
      {"about:config", Kind::kOther, Decision::kRefuse},
      // Frames showing book sections.
      {"blob:pellori://app/5f1e", Kind::kOther, Decision::kAllow},
      {"about:blank", Kind::kOther, Decision::kAllow},
      {"about:srcdoc", Kind::kOther, Decision::kAllow},
      {"blob:http://example.com/5f1e", Kind::kOther, Decision::kRefuse},
      {"blob:pellori://application/5f1e", Kind::kOther, Decision::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation({c.uri, c.kind, false}), c.expected) << c.uri;
}

// The last field set to true refuses even the application's own page, which the table above allows
// with false. A clicked web link still goes to the desktop.
TEST(Navigation, NeverOpensANewWindow) {
  EXPECT_EQ(decide_navigation({"pellori://app/index.html", Kind::kOther, true}), Decision::kRefuse);
  EXPECT_EQ(decide_navigation({"https://example.com/", Kind::kOther, true}), Decision::kRefuse);
  EXPECT_EQ(decide_navigation({"https://example.com/", Kind::kLinkClick, true}), Decision::kOpenExternally);
}

TEST(InterfaceWatch, EndsOnAFailureBeforeTheFirstLoad) {
  InterfaceWatch watch;
  EXPECT_EQ(watch.failed(), InterfaceWatch::Action::kExit);
}

TEST(InterfaceWatch, ReloadsOnceThenEnds) {
  InterfaceWatch watch;
  EXPECT_FALSE(watch.loaded());
  EXPECT_EQ(watch.failed(), InterfaceWatch::Action::kReload);
  // The reload itself fails.
  EXPECT_EQ(watch.failed(), InterfaceWatch::Action::kExit);

  // Here the reload succeeds, and loaded() reports that by returning true. That success does not
  // earn another reload, so the next failure still ends in kExit.
  InterfaceWatch again;
  again.loaded();
  EXPECT_EQ(again.failed(), InterfaceWatch::Action::kReload);
  EXPECT_TRUE(again.loaded());
  EXPECT_EQ(again.failed(), InterfaceWatch::Action::kExit);
}

TEST(AssetNames, AcceptOnlyNamesThatAreServedAsWritten) {
  for (const char* path : {"/index.html", "/engine/zip.js", "/fonts/kai-400-12.woff2", "/a_b~c.d-e", "/LICENSE"})
    EXPECT_TRUE(is_servable_asset_path(path)) << path;
  // Refused are empty, "." and ".." segments, a trailing slash, and characters such as a space,
  // "%" or "+".
  for (const char* path : {"", "/", "index.html", "/my book.txt", "/100%.css", "/書.txt", "/a//b", "/a/./b",
                           "/a/../b", "/a/", "/a?b", "/a#b", "/a\"b", "/a\\b", "/a+b"})
    EXPECT_FALSE(is_servable_asset_path(path)) << path;
}

}  // namespace
}  // namespace pellori
