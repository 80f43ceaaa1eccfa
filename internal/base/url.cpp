#include "base/url.hpp"

#include <exception>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace velmo {

namespace {

// Whether the parser read the address whole: a path after an authority is
// empty or begins with "/", so one that does not is the rest of a host or
// a port that the parser stopped reading early.
bool WholeAuthority(const boost::urls::url_view& u) {
  std::string_view path = u.encoded_path();
  return !u.has_authority() || path.empty() || path.starts_with('/');
}

template <class Parser>
boost::system::result<boost::urls::url> ParseWhole(std::string_view text, Parser parse) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  if (WholeAuthority(*parsed)) return boost::urls::url(*parsed);
  // Only a name that begins like an IPv4 address (no port was read, the
  // name goes on) is read again; anything else is not an address.
  if (parsed->host_type() != boost::urls::host_type::ipv4 || parsed->has_port())
    return boost::urls::grammar::error::invalid;
  // The address is read again with a stand-in name, which then gives way
  // to the whole one. The authority begins at the first "//", since a
  // scheme holds no "/", and ends at the first "/", "?" or "#".
  std::size_t start = text.find("//") + 2;
  std::size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostPort.substr(0, hostPort.find(':'));
  std::string standIn(text.substr(0, start));
  standIn += authority.substr(0, authority.size() - hostPort.size());
  standIn += 'h';
  standIn += hostPort.substr(host.size());
  if (end != std::string_view::npos) standIn += text.substr(end);
  auto again = parse(standIn);
  if (!again) return again.error();
  if (!WholeAuthority(*again)) return boost::urls::grammar::error::invalid;
  boost::urls::url u(*again);
  try {
    u.set_encoded_host_name(host);
  } catch (const std::exception&) {
    return boost::urls::grammar::error::invalid;
  }
  return u;
}

}  // namespace

boost::system::result<boost::urls::url> ParseUri(std::string_view text) {
  return ParseWhole(text, [](std::string_view s) { return boost::urls::parse_uri(s); });
}

boost::system::result<boost::urls::url> ParseUriReference(std::string_view text) {
  return ParseWhole(text, [](std::string_view s) { return boost::urls::parse_uri_reference(s); });
}

boost::system::result<boost::urls::url> ParseAbsoluteUri(std::string_view text) {
  return ParseWhole(text, [](std::string_view s) { return boost::urls::parse_absolute_uri(s); });
}

}  // namespace velmo
