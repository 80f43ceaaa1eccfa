// The kinds of document the AI analysis recognises, each with the details
// worth picking out of it, the facts every document may have, and the
// reading of what a model answers: the first JSON object of a reply, and
// each value made into its field's kind (text, date, money in minor units,
// number, choice, yes/no, rows) by the owner's country conventions.
//
// Everything here is fixed data and pure functions of their input.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::doctypes {

// One detail of a document: its key in the stored object, how it is shown,
// its kind ("text", "date", "money", "number", "enum", "bool" or "list"),
// a phrase for the model, a unit, the choices of an "enum" and the fields
// of each row of a "list" (never lists themselves).
struct Field {
  std::string_view Key, Label, Kind, Hint, Unit;
  std::vector<std::string_view> Values;
  std::vector<Field> Columns;
};

// A kind of document; Version is the version of its field list.
struct Type {
  std::string_view Key, Label, Description;
  int Version = 1;
  std::vector<Field> Fields;
};

// The types, in the order of lookups and of the model's choices ("other" last).
const std::vector<Type>& Types();
// The eight facts of every document: issuer, document_date, period_start,
// period_end, total, amount_due, due_date, reference.
const std::vector<Field>& CommonFacts();
// The type with exactly this key, or null.
const Type* Find(std::string_view key);
// Its label; "" for a key the table lacks.
std::string_view Label(std::string_view key);

// The owner's conventions, from their time zone.
struct Locale {
  std::string Country;  // "the United Kingdom"; empty when the zone names none
  std::string Currency;  // ISO 4217
  bool MonthFirst = false;
};
Locale LocaleFor(std::string_view zone);

// "the reply isn't a JSON object".
const Error& ErrNotAnObject();
// The first JSON object in a model's reply (within its first 256 KiB,
// thinking blocks left out, at most 20 candidates tried). Each number in it
// is kept as a string of its text as written ("12.50", "1.5e3", a 23-digit
// reference), so that a text field holds the digits sent.
Result<boost::json::object> ParseObject(std::string_view reply);

// One member per field: the raw member normalised to the field's kind, or
// null. `currency` is the document's currency, used for money without one.
// A "number" or "money" field reads a text that is in whole a JSON number
// (the way ParseObject keeps numbers) as that number, sign and exponent
// included, and finds the number in any other text with ParseNumber.
boost::json::object Normalise(const std::vector<Field>& fields, const boost::json::object& raw,
                              std::string_view currency, bool monthFirst);

// The first number in a text ("-?\d[\d,]*(\.\d+)?" or "-?\.\d+"). Commas
// group thousands, except that a comma followed by exactly one or two final
// digits with no point after it is the decimal mark ("1.234,56" is 1234.56,
// "12,50 €" is 12.5, "1,250" is 1250).
std::optional<double> ParseNumber(std::string_view s);
// Whether a text, lower-cased, is one of the words that mean no value
// ("", "null", "none", "n/a", "na", "unknown", "not stated", "-").
bool Empty(std::string_view s);
// The currency a text names: its first three-letter word that is a known
// code, else GBP for "£" and EUR for "€"; empty when none.
std::string CurrencyFrom(std::string_view s);

// Compact JSON text of a value; whole numbers held as doubles are written
// without a fraction.
std::string Text(const boost::json::value& v);

}  // namespace velmo::doctypes
