// The framework's small wiki markup, written out as HTML.
//
// Blank lines separate paragraphs (<p>); lines starting with "* " are items
// of a bullet list (<ul><li>); other line breaks inside a paragraph become
// <br>. Inline: *strong*, +emphasis+, `code`, and http:// or https:// links
// (up to the next blank). Everything else is HTML-escaped, so the output
// carries no markup of the input's own. Reentrant.
#pragma once

#include <string_view>

#include "core/KavTypes.h"

namespace kav {

class TTextWriter;

void AddHtmlFromWiki(TTextWriter& writer, std::string_view wiki);
RawUTF8 WikiToHtml(std::string_view wiki);

}  // namespace kav
