// Addresses (RFC 3986) read through Boost.URL, with one of its faults mended.
#pragma once

#include <string_view>

#include <boost/url/url.hpp>

namespace velmo {

// An address as Boost.URL's parser of the same name reads it, except where
// Boost.URL 1.81 misreads an authority: it takes a host name that begins
// with a dotted quad ("10.0.0.1.nip.io") for that IPv4 address and the
// rest of the name for the path. Such a name stays the whole name here, and
// any other authority followed by what isn't a path, a query or a fragment
// ("http://example.com:80x", "http://[::1]x") is refused, as the grammar
// refuses it. Every reading of an address from outside goes through these.
//
// An absolute address, with a fragment or none ("https://host/path#top").
boost::system::result<boost::urls::url> ParseUri(std::string_view text);
// An absolute address or a relative reference ("//host/path", "/path").
boost::system::result<boost::urls::url> ParseUriReference(std::string_view text);
// An absolute address without a fragment.
boost::system::result<boost::urls::url> ParseAbsoluteUri(std::string_view text);

}  // namespace velmo
