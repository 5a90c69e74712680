/*
 * Checks the bytes an HtmlNode tree renders to, how attributes are replaced and looked up, and
 * when an HtmlText refers to a string instead of owning it. A table pairs small trees with their
 * expected text, and each tree goes through both render overloads, into a string and into a sink.
 * The sink counts its writes and can refuse one of them, which lets a test break the rendering at
 * each write in turn.
 */
#include "html/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvale::html {
namespace {

// Takes the node by value and gives it back, so calls nest and a whole tree is built in one
// expression, as the "nested" case does with a cell inside a row.
HtmlNode with_children(HtmlNode node, std::vector<HtmlNode> children) {
    for (auto& child : children)
        node.append_child(std::move(child));
    return node;
}

HtmlNode with_attributes(HtmlNode node, std::vector<HtmlAttribute> attributes) {
    for (auto& attribute : attributes)
        node.set_attribute(std::move(attribute.name), std::move(attribute.value));
    return node;
}

// Records every write; fails the write numbered `fail_at` (0-based).
class RecordingSink : public HtmlSink {
public:
    // The write counter does not reach SIZE_MAX in these tests, so a sink made without an argument
    // accepts everything.
    explicit RecordingSink(std::size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
    std::expected<void, std::string> write(std::string_view bytes) override {
        // The counter goes up before the outcome is known, so a refused write counts too, but its
        // bytes are not kept: with fail_at 2, writes() ends at 3 and bytes() holds the first two
        // writes.
        if (writes_++ == fail_at_)
            return std::unexpected(std::string("Broken pipe"));
        bytes_.append(bytes);
        return {};
    }
    std::size_t writes() const { return writes_; }
    const std::string& bytes() const { return bytes_; }

private:
    std::size_t fail_at_;
    std::size_t writes_ = 0;
    std::string bytes_;
};

struct RenderCase {
    const char* what;
    HtmlNode node;
    std::string_view expected;
};

std::vector<RenderCase> render_cases() {
    std::vector<RenderCase> cases;
    // clang-format off
    cases.push_back({"empty node",             HtmlNode(),                                         "<></>"});
    cases.push_back({"empty tag with content", with_children(HtmlNode("", "x"), {HtmlNode("b")}),  "<>x<b></b></>"});
    cases.push_back({"tag only",               HtmlNode("p"),                                      "<p></p>"});
    cases.push_back({"text before children",   with_children(HtmlNode("p", "a"), {HtmlNode("b", "b"), HtmlNode("i")}),
                                                                                                   "<p>a<b>b</b><i></i></p>"});
    cases.push_back({"nested",                 with_children(HtmlNode("tr"), {with_children(HtmlNode("td"), {HtmlNode("a", "t")})}),
                                                                                                   "<tr><td><a>t</a></td></tr>"});
    cases.push_back({"void element closed",    with_attributes(HtmlNode("meta"), {{"charset", "UTF-8"}}),
                                                                                                   "<meta charset=\"UTF-8\"></meta>"});
    cases.push_back({"insertion order",        with_attributes(HtmlNode("a", "t"), {{"href", "/x"}, {"class", "c"}}),
                                                                                                   "<a href=\"/x\" class=\"c\">t</a>"});
    // The later href takes the place of the first one, ahead of id, instead of moving to the end.
    cases.push_back({"second value replaces",  with_attributes(HtmlNode("a"), {{"href", "/1"}, {"id", "i"}, {"href", "/2"}}),
                                                                                                   "<a href=\"/2\" id=\"i\"></a>"});
    cases.push_back({"nothing escaped",        with_attributes(HtmlNode("td", "<&\">&larr; "), {{"title", "a\"b<"}}),
                                                                                                   "<td title=\"a\"b<\"><&\">&larr; </td>"});
    // These strings are temporaries that are gone before the tree is rendered, so the node has to
    // keep the text itself.
    cases.push_back({"owned texts",            with_attributes(HtmlNode(std::string("td"), std::string("1 KiB")), {{std::string("k"), std::string("v")}}),
                                                                                                   "<td k=\"v\">1 KiB</td>"});
    // clang-format on
    return cases;
}

TEST(HtmlNode, RendersElementsByteForByte) {
    for (const auto& c : render_cases()) {
        // The prefix shows that render appends to the string and leaves what is already there
        // alone.
        std::string out = "prefix:";
        c.node.render(out);
        EXPECT_EQ(out, "prefix:" + std::string(c.expected)) << c.what;
        // The size covers the node's own bytes without the prefix: 7 for "<p></p>".
        EXPECT_EQ(c.node.rendered_size(), c.expected.size()) << c.what;

        RecordingSink sink;
        ASSERT_TRUE(c.node.render(sink).has_value()) << c.what;
        EXPECT_EQ(sink.bytes(), c.expected) << c.what;
    }
}

TEST(HtmlNode, SinkFailureStopsRenderingAtOnce) {
    const HtmlNode node = with_children(with_attributes(HtmlNode("tr", "x"), {{"id", "r"}}),
                                        {HtmlNode("td", "1"), with_children(HtmlNode("td"), {HtmlNode("a", "n")})});
    // The undisturbed run tells how many writes the tree takes, which bounds the loop, and what
    // the full output is.
    RecordingSink complete;
    ASSERT_TRUE(node.render(complete).has_value());
    for (std::size_t fail_at = 0; fail_at < complete.writes(); ++fail_at) {
        RecordingSink sink(fail_at);
        const auto result = node.render(sink);
        ASSERT_FALSE(result.has_value()) << "failing write " << fail_at;
        EXPECT_EQ(result.error(), "Broken pipe") << "failing write " << fail_at;
        // One more than the index means that nothing was written after the refused write.
        EXPECT_EQ(sink.writes(), fail_at + 1) << "failing write " << fail_at;
        // What got through must be the beginning of the full output; for fail_at 0 it is empty,
        // which passes too.
        EXPECT_TRUE(complete.bytes().starts_with(sink.bytes())) << "failing write " << fail_at;
    }
}

TEST(HtmlNode, AttributeLookupSeesLatestValue) {
    HtmlNode a("a");
    EXPECT_EQ(a.attribute("href"), nullptr);
    a.set_attribute("href", "/1");
    a.set_attribute("href", std::string("/2"));
    ASSERT_NE(a.attribute("href"), nullptr);
    EXPECT_EQ(a.attribute("href")->view(), "/2");
    EXPECT_EQ(a.attributes().size(), 1U);
}

TEST(HtmlText, LiteralsAreReferencedStringsOwned) {
    static constexpr char kTag[] = "td";
    const HtmlText literal = kTag;
    EXPECT_FALSE(literal.is_owned());
    // Equal addresses, not just equal text, prove that no copy was made.
    EXPECT_EQ(literal.view().data(), kTag);

    const std::string name = "a.txt";
    // The borrowed text points into name, so name has to outlive it.
    const HtmlText borrowed = HtmlText::borrowed(name);
    EXPECT_FALSE(borrowed.is_owned());
    EXPECT_EQ(borrowed.view().data(), name.data());

    const HtmlText owned = std::string("a.txt");
    EXPECT_TRUE(owned.is_owned());
    EXPECT_EQ(owned.view(), "a.txt");
    EXPECT_TRUE(HtmlText().empty());
}

} // namespace
} // namespace brenvale::html
