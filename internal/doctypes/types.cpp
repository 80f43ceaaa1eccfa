// The type table and the common facts.
#include "doctypes/doctypes.hpp"

namespace velmo::doctypes {

// Holds the fixed descriptions of each kind of document and the facts wanted from it, and looks
// them up by key. Two functions each build a constant table on first use and hand out references
// to it, one for the document types and one for the facts listed apart from any type. Find scans
// the type table for a matching key, and Label goes through Find to turn a key into its display
// name. Nothing changes the tables once they are built, so no set-up call is needed and callers
// may keep the references, pointers and views they get.
const std::vector<Type>& Types() {
  // Values are matched to members by position, so an empty string or empty braces must stay to
  // hold its slot. A field gives key, label, kind, explanation, unit, choices, then the fields of
  // one row. In this table, "enum" fields fill the choices, "list" fields fill the row fields, and
  // rows hold no further lists. A bill with day and night registers on one electricity meter and a
  // single gas register gives three meter rows. Rates are in pence while costs are money: 200 kWh
  // at 25 p/kWh is 5000 pence, or 50.00 in pounds.
  static const std::vector<Type> types = {
    {"energy_bill", "Energy bill", "an electricity, gas or dual fuel bill or statement", 1, {
      {"supplier", "Supplier", "text", "", "", {}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"supply_address", "Supply address", "text", "", "", {}, {}},
      {"tariff", "Tariff", "text", "", "", {}, {}},
      {"meters", "Meter readings", "list", "one item for each meter and register (day, night) on the bill", "", {}, {
        {"fuel", "Fuel", "enum", "", "", {"electricity", "gas"}, {}},
        {"meter_point", "MPAN / MPRN", "text", "the supply's MPAN (electricity) or MPRN (gas)", "", {}, {}},
        {"serial", "Meter serial", "text", "", "", {}, {}},
        {"register", "Register", "text", "for example day, night or standard", "", {}, {}},
        {"start_reading", "Start reading", "number", "", "", {}, {}},
        {"end_reading", "End reading", "number", "", "", {}, {}},
        {"reading_type", "Reading", "enum", "how the end reading was taken", "", {"actual", "estimated", "customer"}, {}},
        {"kwh", "Used", "number", "energy used in kWh (for gas, the kWh the bill converts to)", "kWh", {}, {}},
        {"unit_rate", "Unit rate", "number", "pence per kWh", "p/kWh", {}, {}},
        {"cost", "Cost", "money", "the charge for this energy, before standing charges", "", {}, {}}}},
      {"standing_charges", "Standing charges", "list", "", "", {}, {
        {"fuel", "Fuel", "enum", "", "", {"electricity", "gas"}, {}},
        {"days", "Days", "number", "", "", {}, {}},
        {"daily_rate", "Daily rate", "number", "pence per day", "p/day", {}, {}},
        {"cost", "Cost", "money", "", "", {}, {}}}},
      {"vat", "VAT", "money", "", "", {}, {}},
      {"total_charges", "Charges this period", "money", "", "", {}, {}},
      {"balance", "Balance carried", "money", "the account balance after this bill; negative if in credit", "", {}, {}}}},
    {"water_bill", "Water bill", "a water or sewerage bill", 1, {
      {"supplier", "Supplier", "text", "", "", {}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"metered", "Metered", "bool", "", "", {}, {}},
      {"usage", "Used", "number", "water used in cubic metres", "m³", {}, {}},
      {"water_charge", "Water", "money", "", "", {}, {}},
      {"sewerage_charge", "Sewerage", "money", "", "", {}, {}},
      {"total_charges", "Charges this period", "money", "", "", {}, {}}}},
    {"telecoms_bill", "Phone or broadband bill", "a mobile phone, landline, broadband or TV bill", 1, {
      {"provider", "Provider", "text", "", "", {}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"service", "Service", "enum", "", "", {"mobile", "broadband", "landline", "tv", "bundle"}, {}},
      {"plan", "Plan", "text", "", "", {}, {}},
      {"phone_number", "Phone number", "text", "", "", {}, {}},
      {"data_used", "Data used", "number", "", "GB", {}, {}},
      {"minutes_used", "Minutes used", "number", "", "", {}, {}},
      {"plan_charge", "Plan charge", "money", "", "", {}, {}},
      {"extra_charges", "Extra charges", "money", "", "", {}, {}},
      {"total_charges", "Charges this period", "money", "", "", {}, {}}}},
    {"council_tax_bill", "Council tax bill", "a council tax bill or demand notice", 1, {
      {"council", "Council", "text", "", "", {}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"property", "Property", "text", "", "", {}, {}},
      {"band", "Band", "text", "", "", {}, {}},
      {"year", "Year", "text", "the financial year, for example 2026/27", "", {}, {}},
      {"annual_amount", "Annual amount", "money", "", "", {}, {}},
      {"discounts", "Discounts", "text", "any discount or reduction applied, such as single person discount", "", {}, {}},
      {"instalments", "Instalments", "list", "", "", {}, {
        {"date", "Date", "date", "", "", {}, {}},
        {"amount", "Amount", "money", "", "", {}, {}}}}}},
    {"bank_statement", "Bank statement", "a current or savings account statement", 1, {
      {"institution", "Bank", "text", "", "", {}, {}},
      {"account_name", "Account", "text", "", "", {}, {}},
      {"account_last4", "Account ending", "text", "the last 4 digits of the account number only", "", {}, {}},
      {"opening_balance", "Opening balance", "money", "", "", {}, {}},
      {"closing_balance", "Closing balance", "money", "", "", {}, {}},
      {"money_in", "Money in", "money", "", "", {}, {}},
      {"money_out", "Money out", "money", "", "", {}, {}},
      {"interest", "Interest", "money", "", "", {}, {}}}},
    {"credit_card_statement", "Credit card statement", "a credit or store card statement", 1, {
      {"issuer", "Card issuer", "text", "", "", {}, {}},
      {"card_last4", "Card ending", "text", "the last 4 digits of the card number only", "", {}, {}},
      {"previous_balance", "Previous balance", "money", "", "", {}, {}},
      {"balance", "Balance", "money", "", "", {}, {}},
      {"credit_limit", "Credit limit", "money", "", "", {}, {}},
      {"minimum_payment", "Minimum payment", "money", "", "", {}, {}},
      {"interest", "Interest charged", "money", "", "", {}, {}},
      {"purchase_rate", "Purchase rate", "number", "the purchase APR", "%", {}, {}}}},
    {"loan_statement", "Loan or mortgage statement", "a mortgage, loan or car finance statement", 1, {
      {"lender", "Lender", "text", "", "", {}, {}},
      {"loan_type", "Type", "enum", "", "", {"mortgage", "personal_loan", "car_finance", "student_loan", "other"}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"balance", "Balance", "money", "the amount still owed", "", {}, {}},
      {"interest_rate", "Interest rate", "number", "", "%", {}, {}},
      {"rate_type", "Rate type", "enum", "", "", {"fixed", "variable", "tracker"}, {}},
      {"rate_ends", "Rate ends", "date", "", "", {}, {}},
      {"monthly_payment", "Monthly payment", "money", "", "", {}, {}},
      {"interest_paid", "Interest paid", "money", "interest charged in the period", "", {}, {}},
      {"term_remaining_months", "Term left", "number", "", "months", {}, {}}}},
    {"investment_statement", "Investment or pension statement", "an ISA, investment account, workplace or personal pension statement", 1, {
      {"provider", "Provider", "text", "", "", {}, {}},
      {"wrapper", "Account type", "enum", "", "", {"isa", "lisa", "sipp", "workplace_pension", "personal_pension", "general", "other"}, {}},
      {"account_number", "Account number", "text", "", "", {}, {}},
      {"value", "Value", "money", "the value at the end of the period", "", {}, {}},
      {"previous_value", "Previous value", "money", "the value at the start of the period", "", {}, {}},
      {"contributions", "Contributions", "money", "paid in during the period, everyone's", "", {}, {}},
      {"employer_contributions", "Employer contributions", "money", "", "", {}, {}},
      {"withdrawals", "Withdrawals", "money", "", "", {}, {}},
      {"charges", "Charges", "money", "", "", {}, {}},
      {"growth", "Growth", "money", "investment growth or loss in the period", "", {}, {}},
      {"projected_value", "Projected value", "money", "a pension's projected value at retirement", "", {}, {}}}},
    {"invoice", "Invoice or receipt", "an invoice, receipt, order confirmation or quote", 1, {
      {"merchant", "Merchant", "text", "", "", {}, {}},
      {"number", "Number", "text", "the invoice, receipt or order number", "", {}, {}},
      {"items", "Items", "list", "", "", {}, {
        {"description", "Item", "text", "", "", {}, {}},
        {"quantity", "Qty", "number", "", "", {}, {}},
        {"amount", "Amount", "money", "the line's total", "", {}, {}}}},
      {"subtotal", "Subtotal", "money", "", "", {}, {}},
      {"vat", "VAT", "money", "", "", {}, {}},
      {"payment_method", "Paid by", "text", "", "", {}, {}},
      {"paid", "Paid", "bool", "", "", {}, {}},
      {"warranty_ends", "Warranty ends", "date", "", "", {}, {}}}},
    {"payslip", "Payslip", "a payslip or pay advice", 1, {
      {"employer", "Employer", "text", "", "", {}, {}},
      {"pay_date", "Pay date", "date", "", "", {}, {}},
      {"tax_code", "Tax code", "text", "", "", {}, {}},
      {"ni_number", "NI number", "text", "", "", {}, {}},
      {"gross_pay", "Gross pay", "money", "", "", {}, {}},
      {"income_tax", "Income tax", "money", "", "", {}, {}},
      {"national_insurance", "National Insurance", "money", "", "", {}, {}},
      {"pension", "Pension (you)", "money", "", "", {}, {}},
      {"employer_pension", "Pension (employer)", "money", "", "", {}, {}},
      {"student_loan", "Student loan", "money", "", "", {}, {}},
      {"other_deductions", "Other deductions", "list", "", "", {}, {
        {"description", "Deduction", "text", "", "", {}, {}},
        {"amount", "Amount", "money", "", "", {}, {}}}},
      {"net_pay", "Net pay", "money", "", "", {}, {}},
      {"ytd_gross", "Gross to date", "money", "taxable pay for the tax year to date", "", {}, {}},
      {"ytd_tax", "Tax to date", "money", "", "", {}, {}},
      {"ytd_ni", "NI to date", "money", "", "", {}, {}}}},
    {"tax_form", "P60, P45 or P11D", "a P60, P45 or P11D from an employer", 1, {
      {"form", "Form", "enum", "", "", {"P60", "P45", "P11D"}, {}},
      {"tax_year", "Tax year", "text", "for example 2025/26", "", {}, {}},
      {"employer", "Employer", "text", "", "", {}, {}},
      {"paye_reference", "PAYE reference", "text", "", "", {}, {}},
      {"pay", "Pay", "money", "", "", {}, {}},
      {"tax", "Tax", "money", "", "", {}, {}},
      {"national_insurance", "National Insurance", "money", "", "", {}, {}},
      {"tax_code", "Tax code", "text", "", "", {}, {}},
      {"leaving_date", "Leaving date", "date", "a P45's", "", {}, {}},
      {"benefits", "Benefits", "list", "a P11D's benefits in kind", "", {}, {
        {"description", "Benefit", "text", "", "", {}, {}},
        {"amount", "Cash equivalent", "money", "", "", {}, {}}}}}},
    {"self_assessment", "Self assessment", "an HMRC tax calculation, SA302, tax return or statement of account", 1, {
      {"tax_year", "Tax year", "text", "for example 2025/26", "", {}, {}},
      {"utr", "UTR", "text", "", "", {}, {}},
      {"income", "Income", "list", "", "", {}, {
        {"source", "Source", "text", "employment, self-employment, property, savings, dividends…", "", {}, {}},
        {"amount", "Amount", "money", "", "", {}, {}}}},
      {"total_income", "Total income", "money", "", "", {}, {}},
      {"tax_due", "Tax due", "money", "total tax and Class 4 NI due for the year", "", {}, {}},
      {"tax_paid", "Already paid", "money", "tax already deducted or paid", "", {}, {}},
      {"balancing_payment", "Balancing payment", "money", "", "", {}, {}},
      {"payments_on_account", "Payments on account", "list", "", "", {}, {
        {"date", "Due", "date", "", "", {}, {}},
        {"amount", "Amount", "money", "", "", {}, {}}}}}},
    {"insurance_policy", "Insurance policy", "an insurance policy schedule, certificate or renewal notice", 1, {
      {"insurer", "Insurer", "text", "", "", {}, {}},
      {"cover", "Cover", "enum", "", "", {"home", "contents", "car", "travel", "life", "health", "pet", "gadget", "other"}, {}},
      {"policy_number", "Policy number", "text", "", "", {}, {}},
      {"insured", "Insured", "text", "what or who is insured: an address, a car, people", "", {}, {}},
      {"start_date", "Starts", "date", "", "", {}, {}},
      {"end_date", "Ends", "date", "", "", {}, {}},
      {"premium", "Premium", "money", "the total yearly premium", "", {}, {}},
      {"monthly_premium", "Monthly premium", "money", "", "", {}, {}},
      {"excess", "Excess", "money", "", "", {}, {}},
      {"cover_limit", "Cover limit", "money", "", "", {}, {}},
      {"renewal_date", "Renews", "date", "", "", {}, {}}}},
    {"contract", "Contract or agreement", "a tenancy, employment, service or other contract or agreement", 1, {
      {"contract_type", "Type", "enum", "", "", {"tenancy", "employment", "service", "loan", "other"}, {}},
      {"parties", "Parties", "text", "who the agreement is between", "", {}, {}},
      {"start_date", "Starts", "date", "", "", {}, {}},
      {"end_date", "Ends", "date", "", "", {}, {}},
      {"notice_period", "Notice period", "text", "", "", {}, {}},
      {"renewal", "Renewal", "text", "how and when it renews", "", {}, {}},
      {"payment", "Payment", "money", "the regular payment: rent, salary or fee", "", {}, {}},
      {"payment_frequency", "Paid", "enum", "", "", {"weekly", "monthly", "quarterly", "yearly", "once"}, {}},
      {"deposit", "Deposit", "money", "", "", {}, {}},
      {"obligations", "Key terms", "list", "", "", {}, {
        {"term", "Term", "text", "", "", {}, {}}}}}},
    {"vehicle_record", "Vehicle record", "an MOT certificate, vehicle service record, V5C or road tax reminder", 1, {
      {"record_type", "Record", "enum", "", "", {"mot", "service", "v5c", "tax", "other"}, {}},
      {"registration", "Registration", "text", "", "", {}, {}},
      {"vehicle", "Vehicle", "text", "make and model", "", {}, {}},
      {"mileage", "Mileage", "number", "", "miles", {}, {}},
      {"result", "Result", "enum", "", "", {"pass", "fail", "pass_with_advisories"}, {}},
      {"expiry_date", "Expires", "date", "", "", {}, {}},
      {"cost", "Cost", "money", "", "", {}, {}},
      {"advisories", "Advisories and work", "list", "", "", {}, {
        {"item", "Item", "text", "", "", {}, {}}}}}},
    {"letter", "Letter", "a letter, notice or other correspondence", 1, {
      {"sender", "From", "text", "", "", {}, {}},
      {"recipient", "To", "text", "", "", {}, {}},
      {"subject", "Subject", "text", "", "", {}, {}},
      {"actions", "Actions", "list", "anything the reader is asked to do", "", {}, {
        {"action", "Action", "text", "", "", {}, {}},
        {"deadline", "By", "date", "", "", {}, {}}}}}},
    {"conversation", "Conversation", "a conversation: text messages, a chat (WhatsApp, iMessage, Slack, Teams) or an email exchange, often a screenshot of one", 1, {
      {"platform", "Where", "text", "the app or service, such as WhatsApp, iMessage, Slack or email", "", {}, {}},
      {"participants", "People", "list", "everyone who wrote in it; the reader's own side is Me", "", {}, {
        {"name", "Name", "text", "", "", {}, {}}}},
      {"outcome", "Agreed", "text", "what was agreed or decided, in a sentence, if anything was", "", {}, {}},
      {"actions", "Actions", "list", "anything someone asked for, offered or promised to do", "", {}, {
        {"who", "Who", "text", "who's to do it; Me for the reader", "", {}, {}},
        {"action", "Action", "text", "", "", {}, {}},
        {"when", "When", "date", "", "", {}, {}}}}}},
    {"other", "Document", "anything else", 1, {
}}
  };
  // The reference is to the function's static vector, so it stays valid after the return and until
  // statics are destroyed at program exit. Find relies on this when it returns the address of an
  // element. Returning by value would copy the whole nested table on each call and leave Find
  // pointing into a temporary. The order of entries is the order written above, with the catch-all
  // "other" last and without fields of its own.
  return types;
}

// Builds its list the same way as Types, on the first call and under the language's guarantee that
// a local static is initialised once even if several threads arrive together. If that first build
// throws, for example when memory runs out, the static counts as not yet built and the next call
// tries again. The list stands apart from the type table: neither Find nor Label looks here, so
// passing a fact's key such as "due_date" to them finds nothing.
const std::vector<Field>& CommonFacts() {
  // These entries use the same seven positions as the fields in the type table, but none needs a
  // unit, choices or row fields, so those slots are empty throughout. Keys are unique within this
  // list but not across both tables: "issuer" is here with the label "From" and also in the credit
  // card statement with the label "Card issuer". A key alone therefore doesn't say which table a
  // value belongs to. Several explanations end in a condition such as "if any", since a document
  // may lack that fact.
  static const std::vector<Field> facts = {
      {"issuer", "From", "text", "who issued or sent the document: a company, organisation or person", "", {}, {}},
      {"document_date", "Date", "date", "the date the document was issued", "", {}, {}},
      {"period_start", "Period from", "date", "the start of the period it covers, if any", "", {}, {}},
      {"period_end", "Period to", "date", "the end of the period it covers, if any", "", {}, {}},
      {"total", "Total", "money", "the document's main total, if it has one", "", {}, {}},
      {"amount_due", "Amount due", "money", "what must be paid, if anything", "", {}, {}},
      {"due_date", "Due", "date", "when payment or a reply is due, if stated", "", {}, {}},
      {"reference", "Reference", "text", "the main account, policy, invoice or reference number", "", {}, {}},
  };
  // As with the type table, this hands out the one shared vector rather than a copy. It is const,
  // so callers can read it at the same time without a lock, and positions in it don't move while
  // the program runs.
  return facts;
}

// Returns a pointer into the shared type table, or null when the key is unknown, so the caller
// must test the result before using it. The caller doesn't own the entry and must not delete it.
// The match is exact in length and case: "water_bill" is found, while "water" and "Water_Bill" are
// not. An empty key gives null too, since no entry has one. An unknown key isn't mapped to
// "other"; a caller who wants that fallback has to ask for "other" itself.
const Type* Find(std::string_view key) {
  // The loop variable has to be a reference: with a plain copy, the address returned would be that
  // of a local that is gone once the function returns. The scan goes in table order and stops at
  // the first match, so "water_bill" takes two comparisons. Keys are unique today; if two entries
  // shared one, the later entry could never be reached from here. With fewer than twenty entries,
  // a linear search costs little and needs no index to keep in step.
  for (const auto& t : Types())
    if (t.Key == key) return &t;
  // Reached only after every entry has been compared, so an unknown key costs a full pass. Null is
  // an ordinary answer here, not an exception, and Label depends on it to recognise an unknown
  // key.
  return nullptr;
}

// Gives the display name of a document type, not of a field or a common fact. For "tax_form" it
// yields "P60, P45 or P11D", and for a key that isn't in the table an empty view, so the caller
// needs no null test. The view refers to text held by the table, not to the key passed in, so it
// remains usable after the key's own storage has gone.
std::string_view Label(std::string_view key) {
  // The pointer is kept in a local so that one scan serves both the null test and the read of the
  // label below.
  const Type* t = Find(key);
  // Testing the pointer first is what keeps an unknown key from dereferencing null. The fallback
  // is spelled as a string_view, so that both branches end up as views and no temporary string is
  // made whose text would vanish on return. A default view has length zero and a null data
  // pointer, so callers should go by its length and not pass its data to functions that expect a C
  // string. "other" is a known key and gives "Document", which sets it apart from an unknown one.
  return t ? t->Label : std::string_view();
}

}  // namespace velmo::doctypes
