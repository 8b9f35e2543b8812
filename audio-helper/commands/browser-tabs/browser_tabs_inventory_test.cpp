/*
 * Tests BrowserTabsInventory against a simulated workspace and simulated Accessibility. The
 * fixture registers running applications, some with window trees, and wraps single simulated nodes
 * as elements read back through the platform accessibility calls, so each static operation sees
 * what it would see from a real read. Whole documents are compared with expected JSON, and the
 * single operations (tabs, host, omniboxName) are checked case by case. The print tests use a pipe
 * and check the bytes written and the exit status.
 */
#include "audio-helper/commands/browser-tabs/browser_tabs_inventory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "audio-helper/output/test_pipe.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using nlohmann::json;
using platform::AXElement;
using platform::AXNumber;
using platform::RunningApplication;
using platform::sim::SimAccessibility;
using platform::sim::SimAXNodePtr;
using platform::sim::SimWorkspace;
namespace ax = platform::sim::ax;

// Application identifiers for the tests. In the listing test only the Safari and Chrome ones get
// windows listed, while each running Firefox or Zen instance adds one entry to "opaque".
constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kSafari = "com.apple.Safari";
constexpr const char* kFirefox = "org.mozilla.firefox";
constexpr const char* kZen = "app.zen-browser.zen";

// The expected shape of one tab object, with the same two keys that tabs() produces; tabs are
// unselected unless a case says otherwise.
json tab(const std::string& name, bool selected = false) {
  return json{{"name", name}, {"selected", selected}};
}

class BrowserTabsInventoryTest : public ::testing::Test {
 protected:
  // Registers a running application and, only when `windows` is given, installs an accessibility
  // tree for its pid; the fourth RunningApplication field is always left empty here.
  void run(pid_t pid, std::optional<std::string> bundleId, std::optional<std::string> name,
           std::optional<std::vector<SimAXNodePtr>> windows = std::nullopt) {
    workspace->addApplication(
        RunningApplication{pid, std::move(bundleId), std::move(name), std::nullopt});
    if (windows) accessibility->setApplication(pid, ax::application()->windows(*windows));
  }

  // A reference to `node` as the logic would get it from a read.
  AXElement element(const SimAXNodePtr& node) {
    // Pid 999 is a scratch application: each call replaces its window list with `node` and reads
    // AXWindows back, so `at(0)` is the node as an AXElement; the call throws if no window comes
    // back.
    accessibility->setApplication(999, ax::application()->windows({node}));
    return platform::axElements(
               platform::axAttribute(accessibility->createApplication(999), "AXWindows"))
        .at(0);
  }

  // Timing starts at the current time, so the whole-document comparisons expect "ms" to be 0.
  json document() { return BrowserTabsInventory::document(dispatch::now()); }

  // Owns the simulated services; the two pointers below borrow from it and are declared after it,
  // so it is built before they are taken.
  platform::sim::TestEnvironment env;
  SimWorkspace* workspace = &env.workspace();
  SimAccessibility* accessibility = &env.accessibility();
};

// Without the permission the document has no windows and no opaque entries, even though Firefox
// runs and Chrome has a window, and no application element is ever created.
TEST_F(BrowserTabsInventoryTest, WithoutPermissionListsNothing) {
  accessibility->setTrusted(false);
  run(10, kFirefox, "Firefox");
  run(11, kChrome, "Chrome", {{ax::window()->document("https://meet.example.com/")}});
  EXPECT_EQ(
      document(),
      (json{{"trusted", false}, {"windows", json::array()}, {"opaque", json::array()}, {"ms", 0}}));
  EXPECT_TRUE(accessibility->createdApplications().empty());
}

// Only standard windows of Safari and Chrome are listed. Safari's dialog, floating and
// subrole-less windows and Chrome's window whose subrole read fails are left out, and so are
// applications with unknown or no identifiers, even when they have windows and tabs.
TEST_F(BrowserTabsInventoryTest, ListsStandardWindowsOfKnownBrowsersAndOpaqueInstances) {
  run(10, kFirefox, "Firefox");
  run(11, kSafari, "Safari",
      {{ax::window()->children({
            ax::element("AXTabGroup")
                ->children({ax::tabButton("Start", true), ax::tabButton("Docs")}),
            ax::textField("Smart Search Field"),
            ax::webArea("https://Docs.Example.com/page?q=1"),
        }),
        ax::window("AXDialog")->children({ax::tabButton("Dialog tab")}),
        ax::window("AXFloatingWindow"), ax::window("")}});
  // Zen has no window tree, yet it still appears in "opaque"; entries follow the order in which
  // the applications were registered.
  run(12, kZen, "Zen");
  // A missing application name becomes "" in the listing.
  run(13, kChrome, std::nullopt,
      {{ax::window()
            ->document("chrome://newtab/")
            ->children({ax::textField("Address and search bar"), ax::tabButton("New Tab", true)}),
        ax::window()->fail("AXSubrole")}});
  // An unknown identifier is ignored despite its tab button.
  run(14, "com.example.Editor", "Editor", {{ax::window()->children({ax::tabButton("x")})}});
  run(15, std::nullopt, "Nameless", {{ax::window()}});
  // A second Firefox instance adds a second, duplicate "opaque" entry.
  run(16, kFirefox, "Firefox");

  const json expected{
      {"trusted", true},
      {"ms", 0},
      {"opaque", {kFirefox, kZen, kFirefox}},
      {"windows",
       {
           {{"browser", "safari"},
            {"app", kSafari},
            {"name", "Safari"},
            {"pid", 11},
            {"tabs", {tab("Start", true), tab("Docs")}},
            {"host", "docs.example.com"}},
           {{"browser", "chromium"},
            {"app", kChrome},
            {"name", ""},
            {"pid", 13},
            {"tabs", {tab("New Tab", true)}},
            {"hint", "Address and search bar"}},
       }},
  };
  EXPECT_EQ(document(), expected);
  // Application elements are created only for the two listed browsers, in pid order; the Editor
  // and the nameless application, whose windows exist, are never opened.
  EXPECT_EQ(accessibility->createdApplications(), (std::vector<pid_t>{11, 13}));
}

// Only http and https addresses yield a host, whatever the case of the scheme. Userinfo and port
// are dropped, an IPv6 literal loses its brackets, and other schemes, scheme-less text,
// unparseable text and an empty host give nothing.
TEST_F(BrowserTabsInventoryTest, HostIsTheLowerCasedHostOfAWebPage) {
  struct Case {
    std::string address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://meet.example.com/room?x#y", "meet.example.com"},
      {"HTTP://Meet.EXAMPLE.com:8080/", "meet.example.com"},
      {"hTTpS://user@Host.Example/", "host.example"},
      {"http://[::1]:8080/", "::1"},
      {"chrome://newtab/", std::nullopt},
      {"ftp://files.example.com/", std::nullopt},
      {"file:///Users/me/page.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"meet.example.com/room", std::nullopt},
      {"https://bad host/", std::nullopt},
      {"http:///path-only", std::nullopt},
  };
  // Each address goes through both readers: the Chromium path reads the window's document, the
  // Safari path reads a web area child.
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserTabsInventory::host(element(ax::window()->document(c.address)), false), c.host)
        << c.address;
    EXPECT_EQ(
        BrowserTabsInventory::host(element(ax::window()->children({ax::webArea(c.address)})), true),
        c.host)
        << c.address;
  }
  // A window with no document gives no host.
  EXPECT_EQ(BrowserTabsInventory::host(element(ax::window()), false), std::nullopt);
}

// A non-empty description names the tab, otherwise the title, otherwise "". A tab is selected only
// when AXValue is a number that reads as 1 (1.9 reads as 1). Reads that fail or give another type
// count as absent.
TEST_F(BrowserTabsInventoryTest, TabNameAndSelectionFollowTheirAttributes) {
  struct Case {
    const char* what;
    SimAXNodePtr tab;
    json expected;
  };
  // Any radio button with the AXTabButton subrole counts as a tab, not only the ones the tabButton
  // helper builds.
  auto button = [] { return ax::element("AXRadioButton")->subrole("AXTabButton"); };
  const std::vector<Case> cases = {
      {"description", button()->description("Desc")->title("Title")->number("AXValue", 1),
       tab("Desc", true)},
      {"empty description", button()->description("")->title("Title"), tab("Title")},
      {"description of another type", button()->number("AXDescription", 5)->title("Title"),
       tab("Title")},
      {"failing description", button()->fail("AXDescription")->title("Title"), tab("Title")},
      {"empty title", button()->title(""), tab("")},
      {"neither", button(), tab("")},
      {"title of another type", button()->number("AXTitle", 3), tab("")},
      {"value 0", button()->number("AXValue", 0), tab("")},
      {"value 2", button()->number("AXValue", 2), tab("")},
      {"value 1.0", button()->set("AXValue", AXNumber{1.0}), tab("", true)},
      {"value 1.9 reads as 1", button()->set("AXValue", AXNumber{1.9}), tab("", true)},
      {"value text 1", button()->set("AXValue", std::string("1")), tab("")},
      {"value unreadable", button()->fail("AXValue"), tab("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserTabsInventory::tabs(element(ax::window()->children({c.tab}))),
              std::vector<json>{c.expected})
        << c.what;
  }
}

// Tab buttons and web areas are not entered; segment radio buttons, plain radio buttons, groups
// and toolbars are. "shared", reachable twice, is listed once. The button whose role read fails is
// dropped. "deep" (depth 3) comes after every depth-2 tab.
TEST_F(BrowserTabsInventoryTest, TabWalkIsBreadthFirstAndSkipsPageContentAndOtherControls) {
  auto shared = ax::tabButton("shared");
  auto window = ax::window()->children({
      ax::nested(2, ax::tabButton("deep")),
      ax::element("AXGroup")->children({shared, ax::tabButton("middle")}),
      ax::tabButton("outer")->children({ax::tabButton("inside a tab")}),
      ax::webArea("https://x.example/")->children({ax::tabButton("in page")}),
      ax::element("AXRadioButton")
          ->subrole("AXSegment")
          ->children({ax::tabButton("under a segment")}),
      ax::element("AXRadioButton")->children({ax::tabButton("under a plain radio button")}),
      ax::element("AXToolbar")->children({shared}),
      ax::element("AXRadioButton")->subrole("AXTabButton")->fail("AXRole"),
  });
  std::vector<std::string> names;
  for (const json& t : BrowserTabsInventory::tabs(element(window))) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"outer", "shared", "middle", "under a segment",
                                             "under a plain radio button", "deep"}));
}

// Two groups of 300 tabs: in breadth-first order all 300 "a" tabs come first, then the cap of 500
// ends the list at b199.
TEST_F(BrowserTabsInventoryTest, ListsAtMost500TabsInBreadthFirstOrder) {
  std::vector<SimAXNodePtr> first, second;
  for (int i = 0; i < 300; ++i) {
    first.push_back(ax::tabButton("a" + std::to_string(i)));
    second.push_back(ax::tabButton("b" + std::to_string(i)));
  }
  auto window = ax::window()->children(
      {ax::element("AXTabGroup")->children(first), ax::element("AXTabGroup")->children(second)});
  std::vector<json> tabs = BrowserTabsInventory::tabs(element(window));
  ASSERT_EQ(tabs.size(), 500u);
  EXPECT_EQ(tabs[0]["name"], "a0");
  EXPECT_EQ(tabs[299]["name"], "a299");
  EXPECT_EQ(tabs[300]["name"], "b0");
  EXPECT_EQ(tabs[499]["name"], "b199");
}

// With kMaxEnteredDepth 11, an element at depth 11 is entered, so its child at 12 is examined and
// found, while one at 13 is never reached; the tab walk and the text field search share this
// limit.
TEST_F(BrowserTabsInventoryTest, ElementsAtDepth12AreExaminedButNotEntered) {
  for (int depth : {11, 12, 13}) {
    // The window is depth 0; the tab and the text field sit at `depth`.
    auto tabWindow = ax::window()->children({ax::nested(depth - 1, ax::tabButton("t"))});
    EXPECT_EQ(BrowserTabsInventory::tabs(element(tabWindow)).size(), depth <= 12 ? 1u : 0u)
        << depth;
    auto fieldWindow = ax::window()->children({ax::nested(depth - 1, ax::textField("Address"))});
    EXPECT_EQ(BrowserTabsInventory::omniboxName(element(fieldWindow)),
              depth <= 12 ? std::optional<std::string>("Address") : std::nullopt)
        << depth;
  }
}

// The first text field in breadth-first order decides the hint: if its description is empty or not
// a string, the search ends with nothing and later fields are not tried. Web areas are not
// entered.
TEST_F(BrowserTabsInventoryTest, HintIsTheFirstTextFieldOutsidePageContent) {
  struct Case {
    const char* what;
    SimAXNodePtr window;
    std::optional<std::string> hint;
  };
  const std::vector<Case> cases = {
      {"breadth first",
       ax::window()->children({ax::nested(2, ax::textField("deep")), ax::textField("shallow")}),
       "shallow"},
      {"first field without description ends the search",
       ax::window()->children({ax::textField(""), ax::textField("second")}), std::nullopt},
      {"description of another type",
       ax::window()->children({ax::textField()->number("AXDescription", 1)}), std::nullopt},
      {"page content is not entered",
       ax::window()->children(
           {ax::webArea("https://x.example/")->children({ax::textField("in page")})}),
       std::nullopt},
      {"no field", ax::window()->children({ax::element("AXGroup")}), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BrowserTabsInventory::omniboxName(element(c.window)), c.hint) << c.what;
}

// Elapsed nanoseconds become milliseconds rounded half away from zero: 499,999 gives 0, 500,000
// gives 1, 2,499,999 gives 2 and 2,500,000 gives 3.
TEST_F(BrowserTabsInventoryTest, MillisecondsRoundHalfAwayFromZero) {
  struct Case {
    dispatch::Time elapsedNs;
    std::int64_t ms;
  };
  for (const Case& c :
       {Case{0, 0}, Case{499'999, 0}, Case{500'000, 1}, Case{2'499'999, 2}, Case{2'500'000, 3}}) {
    EXPECT_EQ(BrowserTabsInventory::document(dispatch::now() - c.elapsedNs)["ms"], c.ms)
        << c.elapsedNs;
  }
}

// The serialised document holds no line feed of its own, so the only one is the final one written
// after it, and the text parses back to the same document.
TEST(BrowserTabsInventoryPrint, WritesTheDocumentAndExactlyOneLineFeed) {
  testing_support::TestPipe pipe;
  FDWriter out(pipe.writeEnd());
  const json doc{{"trusted", true}, {"windows", json::array()}, {"opaque", {"a/b"}}, {"ms", 4}};
  EXPECT_EQ(BrowserTabsInventory::print(doc, out), 0);
  const std::string text = pipe.available();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(json::parse(text), doc);
}

// A tab name the serialiser cannot encode makes print return 1 before anything reaches the pipe.
TEST(BrowserTabsInventoryPrint, FailsWithoutOutputWhenTheDocumentCannotBeWrittenOut) {
  testing_support::TestPipe pipe;
  FDWriter out(pipe.writeEnd());
  json doc{{"trusted", true}, {"windows", {{{"tabs", {{{"name", std::string("\xff\xfe")}}}}}}}};
  EXPECT_EQ(BrowserTabsInventory::print(doc, out), 1);
  EXPECT_EQ(pipe.available(), "");

  ::signal(SIGPIPE, SIG_IGN);  // a write to a pipe without reader fails instead
  // Once the reader is closed, each write to the pipe fails; print must report this as status 1.
  // Ignoring SIGPIPE affects the whole test process from here on.
  pipe.closeRead();
  FDWriter closed(pipe.writeEnd());
  EXPECT_EQ(BrowserTabsInventory::print(json{{"trusted", false}}, closed), 1);
}

}  // namespace
