// The generated context over the embedded page files.
#include <gtest/gtest.h>

#include "agent_tessel_desktop_lib/context.hpp"

namespace agent_tessel_desktop_lib {
namespace {

TEST(Context, HoldsThePanelWindowOverTheEmbeddedPage) {
  auto context = create_context(embed::panel_files());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->window.width, 320);
  EXPECT_EQ(context->window.height, 480);
  EXPECT_EQ(context->window.start_page, "quorvel://app/index.html");
  EXPECT_EQ(context->window.scheme, "quorvel");
  // Compares addresses, not contents: the context points at the caller's table instead of copying
  // it, so the table has to outlive the context.
  EXPECT_EQ(context->page_files, &embed::panel_files());
}

TEST(Context, PageFilesWithoutAReadableStartPageFailItsCreation) {
  static const unsigned char not_brotli[] = {0xff, 0xff, 0xff};
  // The path matches the start page, so the lookup succeeds and only the decoding of the three
  // bytes can fail.
  const embed::PageFile corrupt[] = {{"/index.html", "text/html", not_brotli, sizeof not_brotli}};
  struct Case {
    const char* name;
    embed::PageFileTable table;
  };
  // A missing page and an undecodable one give the same message, and both are caught while the
  // context is being created.
  for (const auto& c :
       {Case{"no files", {}}, Case{"a start page that does not decode", {corrupt, {}}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_context(c.table).error(),
              "failed to create the generated context: the embedded page files have no readable "
              "/index.html");
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib
