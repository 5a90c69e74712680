// HTML element tree, rendered to text in one depth-first pass.
//
// The builder knows nothing of HTML semantics: it has no void elements (every
// element gets an end tag), escapes nothing (tags, attribute names and values
// and texts are written byte for byte) and adds no whitespace. Callers escape
// untrusted text themselves (escape.hpp) and put character references such as
// "&larr;" into texts where they want them.
//
// Texts are HtmlText: a string literal is referenced (never copied), a
// std::string is owned by the node. Rendering appends to one caller-supplied
// buffer, or streams to an HtmlSink, with no intermediate string per element.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvale::html {

// A text of the tree: either a reference to bytes that outlive the node
// (string literals, or borrowed() views) or an owned string.
class HtmlText {
public:
    constexpr HtmlText() noexcept = default;
    // A string literal, referenced. Only constant arrays are accepted (the
    // constructor runs at compile time), so a local buffer cannot be
    // referenced by accident.
    template <std::size_t N>
    consteval HtmlText(const char (&literal)[N]) noexcept : text_(std::in_place_index<0>, literal, N - 1) {}
    // An owned text.
    HtmlText(std::string text) noexcept : text_(std::in_place_index<1>, std::move(text)) {}
    // References `text`; the caller keeps its bytes alive for as long as the
    // node holding it is rendered.
    [[nodiscard]] static HtmlText borrowed(std::string_view text) noexcept {
        HtmlText t;
        t.text_.emplace<0>(text);
        return t;
    }

    [[nodiscard]] std::string_view view() const noexcept {
        if (const auto* ref = std::get_if<0>(&text_))
            return *ref;
        return *std::get_if<1>(&text_);
    }
    [[nodiscard]] bool is_owned() const noexcept { return text_.index() == 1; }
    [[nodiscard]] bool empty() const noexcept { return view().empty(); }

private:
    std::variant<std::string_view, std::string> text_;
};

struct HtmlAttribute {
    HtmlText name;
    HtmlText value;
};

// Destination of streamed rendering, e.g. a socket writer.
class HtmlSink {
public:
    virtual ~HtmlSink() = default;
    // Writes `bytes`; an error stops the rendering and is passed on unchanged.
    [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// One element: a tag, a text written right after the start tag, attributes
// and owned children. Destroying a node destroys its subtree.
class HtmlNode {
public:
    HtmlNode() = default;
    explicit HtmlNode(HtmlText tag) noexcept : tag(std::move(tag)) {}
    HtmlNode(HtmlText tag, HtmlText text) noexcept : tag(std::move(tag)), text(std::move(text)) {}

    HtmlText tag;  // element name; empty renders as "<>" ... "</>"
    HtmlText text; // written after the start tag, before the children

    // Sets attribute `name` to `value`; a name set before keeps its place and
    // takes the new value. Attributes render in first-insertion order.
    void set_attribute(HtmlText name, HtmlText value);
    // The value of attribute `name`, or nullptr when it is not set.
    [[nodiscard]] const HtmlText* attribute(std::string_view name) const noexcept;
    [[nodiscard]] std::span<const HtmlAttribute> attributes() const noexcept { return attributes_; }

    // Moves `child` to the end of the children and returns it. The reference
    // is invalidated by the next append_child on this node.
    HtmlNode& append_child(HtmlNode child);
    // Makes room for `count` children, for callers that know the row count.
    void reserve_children(std::size_t count) { children_.reserve(count); }
    [[nodiscard]] std::span<HtmlNode> children() noexcept { return children_; }
    [[nodiscard]] std::span<const HtmlNode> children() const noexcept { return children_; }

    // Appends the rendered element to `out`:
    //   "<" tag { " " name "=\"" value "\"" } ">" text children "</" tag ">"
    void render(std::string& out) const;
    // Streams the rendered element to `sink`; stops at the first failed
    // write and returns its error.
    [[nodiscard]] std::expected<void, std::string> render(HtmlSink& sink) const;
    // The exact number of bytes render() produces, for reserving a buffer.
    [[nodiscard]] std::size_t rendered_size() const noexcept;

private:
    std::vector<HtmlAttribute> attributes_;
    std::vector<HtmlNode> children_;
};

} // namespace brenvale::html
