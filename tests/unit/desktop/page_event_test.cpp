// The script that hands the Web UI a window event ("nav" with "settings"
// from the tray): the detail arrives as the page expects it, and no text
// can break out of its string.
#include <gtest/gtest.h>

#include "desktop/shell/linux/web_window.h"

namespace velora::gtkshell {
namespace {

TEST(PageEventScript, DetailAndEscaping) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;
  };
  const Case cases[] = {
      {"nav", {"settings"}, R"(window.dispatchEvent(new CustomEvent("nav",{detail:"settings"}));)"},
      {"nav", {}, R"(window.dispatchEvent(new CustomEvent("nav",{detail:null}));)"},
      {"pick", {"a", "b"}, R"(window.dispatchEvent(new CustomEvent("pick",{detail:["a","b"]}));)"},
      // Quotes, a closing script tag and the line separators JavaScript
      // strings cannot hold stay inside the string.
      {"n\"x", {"</script>\u2028'\\"},
       R"(window.dispatchEvent(new CustomEvent("n\"x",{detail:"\u003c/script\u003e\u2028'\\"}));)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageEventScript(c.name, c.args), c.script) << c.name;
}

}  // namespace
}  // namespace velora::gtkshell
