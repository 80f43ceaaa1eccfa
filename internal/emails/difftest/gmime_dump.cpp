// Reads one message with GMime and prints what the differential test
// compares: the header facts, the bodies and the attachments, chosen from
// the parts by the same rules the package's reader follows, so that any
// difference is one of parsing and decoding. Test-only.
#include <gmime/gmime.h>
#include <openssl/sha.h>

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Tabs split the columns and a line feed ends a record, so both are escaped, as is CR. The
// backslash is doubled so that a backslash followed by "n" in a value prints differently from a
// real line feed.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// The key is a view with no promised terminator, so its length goes in as the precision, which
// printf takes as an int.
void field(std::string_view key, std::string_view value) {
  std::printf("%.*s\t%s\n", static_cast<int>(key.size()), key.data(), escaped(value).c_str());
}

// GMime gives null for a header or parameter that is absent, and a std::string must not be built
// from null. Absent and empty therefore print the same.
std::string str(const char* s) { return s != nullptr ? s : ""; }

std::string hexDigest(const GByteArray* bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(bytes->data, bytes->len, d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

void addresses(std::string& out, InternetAddressList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // A group has no address of its own and the mailbox cast below would not fit it. Its members
    // take its place and its name is dropped.
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      addresses(out, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      continue;
    }
    if (!out.empty()) out += "; ";
    out += str(internet_address_get_name(a)) + " <" +
           str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))) + ">";
  }
}

struct Walk {
  std::string text, html;
  // Set once a non-empty body is taken, so an empty first text part leaves the place open for a
  // later one.
  bool textSet = false, htmlSet = false;
  std::string attachments;

  void attachment(std::string_view name, std::string_view type, const std::string& size, const std::string& digest) {
    attachments += "attachment\t" + escaped(name) + "\t" + std::string(type) + "\t" + size + "\t" + digest + "\n";
  }

  // Walks the tree depth first, so attachments come out in document order. The text is built up in
  // the members and printed by main after the walk.
  void part(GMimeObject* o) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    // Lower case, because the type is compared exactly further down.
    std::string type = ct != nullptr ? g_ascii_strdown(g_mime_content_type_get_mime_type(ct), -1) : "text/plain";
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) part(g_mime_multipart_get_part(mp, i));
      return;
    }
    std::string name;
    if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(o)) {
      name = str(g_mime_content_disposition_get_parameter(cd, "filename"));
    }
    if (name.empty() && ct != nullptr) name = str(g_mime_content_type_get_parameter(ct, "name"));
    if (GMIME_IS_MESSAGE_PART(o)) {
      // An attached message is listed but not descended into, so its own bodies and attachments do
      // not mix with the outer ones. Without a file name it is called after its subject: "Invoice"
      // gives "Invoice.eml".
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (name.empty() && inner != nullptr) name = str(g_mime_message_get_subject(inner)) + ".eml";
      attachment(name, "message/rfc822", "-", "-");
      return;
    }
    if (!GMIME_IS_PART(o)) return;
    GMimePart* p = GMIME_PART(o);
    // A name alone makes a part an attachment, even a text part shown inline.
    bool isAttachment = g_mime_part_is_attachment(p) || !name.empty();
    GByteArray* bytes = g_byte_array_new();
    if (GMimeDataWrapper* w = g_mime_part_get_content(p)) {
      GMimeStream* mem = g_mime_stream_mem_new_with_byte_array(bytes);
      // The stream must not own the array: it is released first, and the length and digest are
      // read from the array afterwards.
      g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(mem), FALSE);
      g_mime_data_wrapper_write_to_stream(w, mem);
      g_object_unref(mem);
    }
    if (!isAttachment && (type == "text/plain" || type == "text/html") && GMIME_IS_TEXT_PART(o)) {
      // A second non-empty text part of the same kind is neither joined to the first nor listed as
      // an attachment.
      bool& set = type == "text/plain" ? textSet : htmlSet;
      std::string& target = type == "text/plain" ? text : html;
      if (!set) {
        char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
        target = str(t);
        g_free(t);
        set = !target.empty();
      }
    } else if (bytes->len > 0) {
      attachment(name.empty() ? "attachment" : name, type, std::to_string(bytes->len), hexDigest(bytes));
    }
    g_byte_array_free(bytes, TRUE);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gmime_dump file.eml\n");
    return 2;
  }
  g_mime_init();
  GMimeStream* in = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, nullptr);
  if (in == nullptr) return 1;
  GMimeParser* parser = g_mime_parser_new_with_stream(in);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  if (m == nullptr) {
    // A failed parse is a printed result with status 0, which keeps it apart from a file that
    // cannot be opened (status 1).
    std::printf("error\tnot a message\n");
    return 0;
  }
  field("message_id", str(g_mime_message_get_message_id(m)));
  field("subject", str(g_mime_message_get_subject(m)));
  std::string from, to, cc;
  addresses(from, g_mime_message_get_from(m));
  if (size_t semi = from.find("; "); semi != std::string::npos) from.resize(semi);
  addresses(to, g_mime_message_get_to(m));
  addresses(cc, g_mime_message_get_cc(m));
  field("from", from);
  field("to", to);
  field("cc", cc);
  std::string date;
  if (GDateTime* d = g_mime_message_get_date(m)) {
    // GLib gives the offset in microseconds: +01:00 is 3,600,000,000, which divided by 1,000,000
    // prints as 3600.
    date = std::to_string(g_date_time_to_unix(d)) + " " + std::to_string(g_date_time_get_utc_offset(d) / G_TIME_SPAN_SECOND);
  }
  field("date", date);
  Walk w;
  if (GMimeObject* body = g_mime_message_get_mime_part(m)) w.part(body);
  field("text", w.text);
  field("html", w.html);
  // These lines are already escaped and end in LF; going through field would escape their
  // separators.
  std::fputs(w.attachments.c_str(), stdout);
  return 0;
}
