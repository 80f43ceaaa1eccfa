/*
 * Joins origin, collection and id into a record's address as they are, without escaping.
 */
#include "api/answer.hpp"

namespace velmo::api {

std::string RecordURL(const http::Request& r, std::string_view collection, std::string_view id) {
  std::string out = Origin(r.ctx);
  out += "/api/v1/";
  out += collection;
  out += '/';
  out += id;
  return out;
}

}  // namespace velmo::api
