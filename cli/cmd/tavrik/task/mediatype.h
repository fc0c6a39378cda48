// Media types of attached files: by the name's extension, else by what the
// first bytes look like.
#pragma once

#include <string>
#include <string_view>

namespace tavrik {

// The extension of a stored name: from its last dot to the end, unless a
// slash or backslash follows that dot; "" for none.
std::string extensionOf(std::string_view name);

// The media type registered for an extension (".png"), ignoring case: a
// built-in list of the common web types first, then the system's
// registrations (the shared MIME database, else /etc/mime.types). Text
// types carry "; charset=utf-8". "" when none is known.
std::string typeByExtension(std::string_view ext);

// The WHATWG MIME Sniffing standard's answer for the first bytes of a file
// (up to 512): HTML, XML, PDF, PostScript, images, audio, video, fonts and
// archives by their signatures; text without binary bytes (an empty file
// too) as "text/plain; charset=utf-8"; anything else
// "application/octet-stream".
std::string sniffContentType(std::string_view data);

}  // namespace tavrik
