/*
 * Checks whole pages byte for byte, first the bare skeleton and then a directory listing built
 * through the public node calls. Both tests hand their document to one helper, which runs the
 * three render overloads against the same expected text, so a difference between the string and
 * sink paths shows up.
 */
#include "html/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::html {
namespace {

// Never fails, so it covers only the successful path of streaming.
class StringSink : public HtmlSink {
public:
    std::expected<void, std::string> write(std::string_view bytes) override {
        bytes_.append(bytes);
        return {};
    }
    std::string bytes_;
};

void expect_renders(const HtmlDocument& doc, std::string_view expected) {
    EXPECT_EQ(doc.render(), expected);
    // Starting from a non-empty string shows that this overload appends and does not overwrite.
    std::string appended = "x";
    doc.render(appended);
    EXPECT_EQ(appended, "x" + std::string(expected));
    StringSink sink;
    // ASSERT leaves only this helper on failure; the calling test carries on.
    ASSERT_TRUE(doc.render(sink).has_value());
    EXPECT_EQ(sink.bytes_, expected);
}

TEST(HtmlDocument, SkeletonRendersWithHeadMetaAndEmptyBody) {
    const HtmlDocument doc;
    expect_renders(doc, "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></meta></head><body></body></html>");
    EXPECT_EQ(doc.head().tag.view(), "head");
    EXPECT_EQ(doc.body().tag.view(), "body");
}

// The directory listing of a root holding a directory "docs" and a 1536-byte
// file "a.txt", built the way the index page builds it.
TEST(HtmlDocument, BuildsDirectoryIndexPage) {
    HtmlDocument doc;
    const std::string title = "Index of /";
    // Borrowed text is not copied, so title has to stay alive and unchanged until the last render
    // below.
    doc.head().append_child(HtmlNode("title", HtmlText::borrowed(title)));
    doc.body().append_child(HtmlNode("h1", HtmlText::borrowed(title)));
    doc.head().append_child(
        HtmlNode("style", "body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}"));

    HtmlNode table("table");
    // This reference is good only until the next append to table, so the header cells are added
    // before any further row.
    HtmlNode& header = table.append_child(HtmlNode("tr"));
    header.append_child(HtmlNode("th"));
    header.append_child(HtmlNode("th", "Name"));
    header.append_child(HtmlNode("th", "Size"));

    struct Entry {
        const char* icon;
        std::string href;
        std::string name;
        std::string size; // empty for directories
    };
    const Entry entries[] = {{"&#128456;", "/a.txt", "a.txt", "2 KiB"}, {"&#128447;", "/docs", "docs", ""}};
    for (const Entry& e : entries) {
        HtmlNode& row = table.append_child(HtmlNode("tr"));
        // The icon is a const char*, not a literal array, so it is borrowed explicitly; the
        // ampersand must reach the output unescaped.
        row.append_child(HtmlNode("td", HtmlText::borrowed(e.icon)));
        // The name is a std::string, so the node owns a copy of it.
        HtmlNode link("a", e.name);
        link.set_attribute("href", e.href);
        row.append_child(HtmlNode("td")).append_child(std::move(link));
        // A directory has an empty size and gets two cells instead of three, as the docs row below
        // shows.
        if (!e.size.empty())
            row.append_child(HtmlNode("td", e.size));
    }
    doc.body().append_child(std::move(table));

    expect_renders(doc, "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></meta><title>Index of /</title><style>"
                        "body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}</style>"
                        "</head><body><h1>Index of /</h1><table><tr><th></th><th>Name</th><th>Size</th></tr><tr>"
                        "<td>&#128456;</td><td><a href=\"/a.txt\">a.txt</a></td><td>2 KiB</td></tr><tr>"
                        "<td>&#128447;</td><td><a href=\"/docs\">docs</a></td></tr></table></body></html>");
}

} // namespace
} // namespace brenvale::html
