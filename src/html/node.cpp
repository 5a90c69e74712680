/*
 * Renders an element tree through one recursive template, so string and sink output share a single
 * definition of the markup. A small writer object adapts each destination and reports success as a
 * bool, which ends the recursion at the first failure. The size calculation walks the tree
 * separately and must follow any change to the markup.
 */
#include "html/node.hpp"

#include <type_traits>

namespace brenvale::html {

// Children are kept in a vector; growing it must move, not copy, subtrees.
static_assert(std::is_nothrow_move_constructible_v<HtmlNode>);

namespace {

struct StringWriter {
    std::string& out;
    bool operator()(std::string_view bytes) {
        out.append(bytes);
        return true;
    }
};

// Keeps the sink's error here so the recursion can pass back a plain bool.
struct SinkWriter {
    HtmlSink& sink;
    std::string error;
    bool operator()(std::string_view bytes) {
        auto written = sink.write(bytes);
        if (!written) {
            error = std::move(written.error());
            return false;
        }
        return true;
    }
};

// Depth-first rendering; returns false as soon as the writer fails.
template <class Writer> bool render_node(const HtmlNode& node, Writer& write) {
    if (!write("<") || !write(node.tag.view()))
        return false;
    for (const HtmlAttribute& attribute : node.attributes()) {
        if (!write(" ") || !write(attribute.name.view()) || !write("=\"") || !write(attribute.value.view()) ||
            !write("\""))
            return false;
    }
    if (!write(">"))
        return false;
    // Empty text causes no write call, whereas an empty attribute value still does.
    if (!node.text.empty() && !write(node.text.view()))
        return false;
    for (const HtmlNode& child : node.children())
        if (!render_node(child, write))
            return false;
    return write("</") && write(node.tag.view()) && write(">");
}

} // namespace

void HtmlNode::set_attribute(HtmlText name, HtmlText value) {
    for (HtmlAttribute& attribute : attributes_) {
        // Names are compared byte for byte, so "HREF" and "href" are two attributes.
        if (attribute.name.view() == name.view()) {
            attribute.value = std::move(value);
            return;
        }
    }
    attributes_.push_back({std::move(name), std::move(value)});
}

const HtmlText* HtmlNode::attribute(std::string_view name) const noexcept {
    for (const HtmlAttribute& attribute : attributes_)
        if (attribute.name.view() == name)
            return &attribute.value;
    // A non-null result points into the attribute vector, so adding a new attribute can invalidate
    // it.
    return nullptr;
}

HtmlNode& HtmlNode::append_child(HtmlNode child) {
    // Growth moves the existing children, which leaves earlier references to them dangling.
    return children_.emplace_back(std::move(child));
}

void HtmlNode::render(std::string& out) const {
    StringWriter writer{out};
    // The result is ignored because StringWriter always returns true.
    render_node(*this, writer);
}

std::expected<void, std::string> HtmlNode::render(HtmlSink& sink) const {
    SinkWriter writer{sink, {}};
    // Bytes written before the failure stay in the sink.
    if (!render_node(*this, writer))
        return std::unexpected(std::move(writer.error));
    return {};
}

std::size_t HtmlNode::rendered_size() const noexcept {
    // "<" tag ">" ... "</" tag ">"
    std::size_t size = 5 + 2 * tag.view().size() + text.view().size();
    // For <a href="/docs">docs</a> the element gives 5 + 2 + 4 = 11 and the attribute 4 + 4 + 5 =
    // 13, together 24.
    for (const HtmlAttribute& attribute : attributes_)
        size += 4 + attribute.name.view().size() + attribute.value.view().size(); // ' ' name '="' value '"'
    for (const HtmlNode& child : children_)
        size += child.rendered_size();
    return size;
}

} // namespace brenvale::html
