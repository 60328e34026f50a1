/*
 * Turns rule text into a knowledge base and runs it on one fact. Load drives the parser, which
 * pulls tokens one at a time from the lexer and fills the rules in text order; Load then resolves
 * retract names to indices, sorts a separate index list by salience and stores both only when
 * everything has succeeded. Execute reads the two lists and changes neither, keeping its progress
 * in local vectors, so each execution starts afresh. A knowledge base with no rules ends at once
 * without error.
 */
#include "policy/policyengine/ruleengine.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::policy::policyengine {

namespace {

using KB = KnowledgeBase;

struct Token {
  enum class Kind { End, Ident, Int, String, Op, Punct } kind = Kind::End;
  std::string text;  // identifier, operator, punctuation, or the unescaped string
  int64_t number = 0;
  int line = 1;
};

// Splits the text into tokens on demand. The text is held as a view and must outlive the lexer,
// while the tokens own copies of their characters.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // At the end of the text it returns an End token without error, and does so again on each
  // further call. The token is reset first so that no text or number of the previous one stays in
  // it.
  Error Next(Token& t) {
    Skip();
    t = Token{};
    // Taken after the blanks are skipped, so it is the line the token starts on, even when a
    // quoted text runs over several lines.
    t.line = line_;
    if (i_ >= s_.size()) return {};
    const char c = s_[i_];
    auto isLetter = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_'; };
    auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (isLetter(c)) {
      std::size_t j = i_;
      while (j < s_.size() && (isLetter(s_[j]) || isDigit(s_[j]))) ++j;
      t.kind = Token::Kind::Ident;
      t.text = std::string(s_.substr(i_, j - i_));
      i_ = j;
      return {};
    }
    // A minus belongs to the number only when a digit follows directly. The sign is converted
    // together with the digits, so -9223372036854775808 is accepted while 9223372036854775808 is
    // out of range.
    if (isDigit(c) || (c == '-' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && isDigit(s_[j])) ++j;
      auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + j, t.number);
      if (ec != std::errc() || p != s_.data() + j) return Fail("integer out of range");
      t.kind = Token::Kind::Int;
      i_ = j;
      return {};
    }
    if (c == '"') {
      std::string out;
      std::size_t j = i_ + 1;
      const Error unterminated = Fail("unterminated text");  // where it starts
      for (;; ++j) {
        if (j >= s_.size()) return unterminated;
        if (s_[j] == '"') break;
        // Stepping over the backslash here means the next character skips the closing-quote test
        // above: a\"b gives a"b, and \n gives a plain n, not a line break.
        if (s_[j] == '\\') {
          if (++j >= s_.size()) return unterminated;
        }
        if (s_[j] == '\n') ++line_;
        out += s_[j];
      }
      t.kind = Token::Kind::String;
      t.text = std::move(out);
      i_ = j + 1;
      return {};
    }
    // The two-character operators must come first: with ">" ahead, ">=" would be cut into ">" and
    // a "=" that no token starts with.
    static constexpr std::string_view kOps[] = {"==", "!=", ">=", "<=", "&&", "||", ">", "<"};
    for (std::string_view op : kOps) {
      if (s_.substr(i_, op.size()) == op) {
        t.kind = Token::Kind::Op;
        t.text = std::string(op);
        i_ += op.size();
        return {};
      }
    }
    if (std::string_view("{}(),;.").find(c) != std::string_view::npos) {
      t.kind = Token::Kind::Punct;
      t.text = std::string(1, c);
      ++i_;
      return {};
    }
    return Fail(fmt::Sprintf("unexpected character %q", std::string(1, c)));
  }

  Error Fail(const std::string& what) const { return fmt::Errorf("rule text line %d: %s", line_, what); }

 private:
  // A comment is skipped up to its line break but not past it, so the next round of the loop
  // counts that line.
  void Skip() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

// Recursive descent with one token of lookahead. Each parse function starts with tok_ on its first
// token and leaves it on the first token after its piece; a new one must do the same or its caller
// reads the wrong token.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  // Rules read before an error stay in the vector, so the caller has to drop them, as Load does
  // with its local one.
  Error Parse(std::vector<KB::Rule>& rules) {
    if (Error err = Advance()) return err;
    while (tok_.kind != Token::Kind::End) {
      KB::Rule r;
      if (Error err = ParseRule(r)) return err;
      rules.push_back(std::move(r));
    }
    return {};
  }

 private:
  Error Advance() { return lex_.Next(tok_); }
  Error Expected(std::string_view what) const {
    std::string got = tok_.kind == Token::Kind::End ? "the end" : "\"" + tok_.text + "\"";
    // An integer token leaves its text empty, so the message has to take the number instead.
    if (tok_.kind == Token::Kind::Int) got = std::to_string(tok_.number);
    return fmt::Errorf("rule text line %d: expected %s, found %s", tok_.line, what, got);
  }
  // An empty text matches any token of the kind. Because the kind is compared too, a quoted "true"
  // is a text and not the boolean.
  bool Is(Token::Kind k, std::string_view text = {}) const {
    return tok_.kind == k && (text.empty() || tok_.text == text);
  }
  Error Expect(Token::Kind k, std::string_view text) {
    if (!Is(k, text)) return Expected("\"" + std::string(text) + "\"");
    return Advance();
  }

  Error ParseRule(KB::Rule& r) {
    if (Error err = Expect(Token::Kind::Ident, "rule")) return err;
    if (!Is(Token::Kind::Ident)) return Expected("a rule name");
    r.name = tok_.text;
    if (Error err = Advance()) return err;
    if (!Is(Token::Kind::String)) return Expected("a description");
    r.description = tok_.text;
    if (Error err = Advance()) return err;
    if (Error err = Expect(Token::Kind::Ident, "salience")) return err;
    if (!Is(Token::Kind::Int)) return Expected("a salience");
    r.salience = tok_.number;
    if (Error err = Advance()) return err;
    if (Error err = Expect(Token::Kind::Punct, "{")) return err;
    if (Error err = Expect(Token::Kind::Ident, "when")) return err;
    if (Error err = ParseExpression(r.when)) return err;
    if (Error err = Expect(Token::Kind::Ident, "then")) return err;
    // If the closing brace is missing, ParseStatement fails on the End token, so the loop cannot
    // run on forever. An empty then-clause is accepted.
    while (!Is(Token::Kind::Punct, "}")) {
      KB::Statement st;
      if (Error err = ParseStatement(st)) return err;
      r.then.push_back(std::move(st));
    }
    return Advance();
  }

  Error ParseLiteral(KB::Literal& v) {
    if (Is(Token::Kind::Int)) {
      v = tok_.number;
    } else if (Is(Token::Kind::String)) {
      v = tok_.text;
    } else if (Is(Token::Kind::Ident, "true") || Is(Token::Kind::Ident, "false")) {
      v = tok_.text == "true";
    } else {
      return Expected("a value");
    }
    return Advance();
  }

  // The outer loop collects the alternatives and the inner one the comparisons joined by "&&",
  // which gives "&&" its tighter binding: a && b || c becomes {{a, b}, {c}}. Neither level is ever
  // left empty.
  Error ParseExpression(KB::Expression& e) {
    for (;;) {
      std::vector<KB::Comparison> all;
      for (;;) {
        KB::Comparison c;
        if (Error err = ParseComparison(c)) return err;
        all.push_back(std::move(c));
        if (!Is(Token::Kind::Op, "&&")) break;
        if (Error err = Advance()) return err;
      }
      e.push_back(std::move(all));
      if (!Is(Token::Kind::Op, "||")) return {};
      if (Error err = Advance()) return err;
    }
  }

  Error ParseComparison(KB::Comparison& c) {
    if (Is(Token::Kind::Ident, "true") || Is(Token::Kind::Ident, "false")) {
      c.constant = tok_.text == "true";
      return Advance();
    }
    if (!Is(Token::Kind::Ident, "TIRN")) return Expected("a condition");
    if (Error err = Advance()) return err;
    if (Error err = Expect(Token::Kind::Punct, ".")) return err;
    if (!Is(Token::Kind::Ident)) return Expected("a field name");
    c.fieldName = tok_.text;
    // The name is resolved once at load, so that execution works by index. An unknown field is no
    // parse error; the -1 makes the comparison fail to hold later.
    c.field = FactFieldIndex(c.fieldName);
    if (Error err = Advance()) return err;
    using Op = KB::Comparison::Op;
    static const std::pair<std::string_view, Op> kOps[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {">", Op::Gt},
                                                           {"<", Op::Lt},  {">=", Op::Ge}, {"<=", Op::Le}};
    bool found = false;
    for (const auto& [text, op] : kOps) {
      if (Is(Token::Kind::Op, text)) {
        c.op = op;
        found = true;
      }
    }
    if (!found) return Expected("a comparison operator");
    if (Error err = Advance()) return err;
    return ParseLiteral(c.value);
  }

  Error ParseArgs(KB::Statement& st) {
    if (Error err = Expect(Token::Kind::Punct, "(")) return err;
    // The comma is demanded only before a second or later value, so "()" is valid, while "(1,)"
    // fails because a value must follow the comma.
    while (!Is(Token::Kind::Punct, ")")) {
      if (!st.literals.empty())
        if (Error err = Expect(Token::Kind::Punct, ",")) return err;
      KB::Literal v;
      if (Error err = ParseLiteral(v)) return err;
      st.literals.push_back(std::move(v));
    }
    if (Error err = Advance()) return err;
    return Expect(Token::Kind::Punct, ";");
  }

  Error ParseStatement(KB::Statement& st) {
    if (!Is(Token::Kind::Ident)) return Expected("a statement");
    // Line and word are kept because Advance overwrites tok_, and the errors below should name the
    // place where the statement began.
    const int line = tok_.line;
    const std::string head = tok_.text;
    if (Error err = Advance()) return err;
    if (head == "TIRN") {
      st.kind = KB::Statement::Kind::Call;
      if (Error err = Expect(Token::Kind::Punct, ".")) return err;
      if (!Is(Token::Kind::Ident)) return Expected("a method name");
      st.name = tok_.text;
      if (Error err = Advance()) return err;
      if (Error err = ParseArgs(st)) return err;
      // Only texts go into args. Execute compares the two sizes to notice an integer or boolean
      // argument.
      for (const auto& l : st.literals)
        if (const std::string* text = std::get_if<std::string>(&l)) st.args.push_back(*text);
      return {};
    }
    if (head != "Retract" && head != "Log")
      return fmt::Errorf("rule text line %d: unknown statement \"%s\"", line, head);
    st.kind = head == "Retract" ? KB::Statement::Kind::Retract : KB::Statement::Kind::Log;
    if (Error err = ParseArgs(st)) return err;
    if (st.literals.size() != 1 || !std::holds_alternative<std::string>(st.literals[0]))
      return fmt::Errorf("rule text line %d: %s takes one text", line, head);
    st.name = std::get<std::string>(st.literals[0]);
    return {};
  }

  Lexer lex_;
  Token tok_;
};

// Whether a comparison holds for the fact.
bool Holds(const KB::Comparison& c, const DeviceFact& fact, const std::string& rule) {
  if (c.constant) return *c.constant;
  if (c.field < 0) {
    logx::Debug.Printf("rule %s: unknown field %q does not hold", rule, c.fieldName);
    return false;
  }
  using Op = KB::Comparison::Op;
  auto order = [&](auto a, auto b) {
    switch (c.op) {
      case Op::Eq: return a == b;
      case Op::Ne: return a != b;
      case Op::Gt: return a > b;
      case Op::Lt: return a < b;
      case Op::Ge: return a >= b;
      case Op::Le: return a <= b;
    }
    return false;
  };
  const FactValue v = FactField(fact, c.field);
  if (const int64_t* lit = std::get_if<int64_t>(&c.value)) {
    if (const int64_t* f = std::get_if<int64_t>(&v)) return order(*f, *lit);
    // Both sides are widened because neither 64-bit type holds the other's range: as unsigned
    // values, 5 > -1 would be false.
    if (const uint64_t* f = std::get_if<uint64_t>(&v)) return order(static_cast<__int128>(*f), static_cast<__int128>(*lit));
  } else if (const std::string* lit = std::get_if<std::string>(&c.value)) {
    // Texts compare character by character, so "10" is less than "9".
    if (const std::string_view* f = std::get_if<std::string_view>(&v)) return order(*f, std::string_view(*lit));
  } else if (const bool* lit = std::get_if<bool>(&c.value)) {
    if (const bool* f = std::get_if<bool>(&v)) {
      // Booleans know only equality; the ordering operators fall through to the log line and do
      // not hold.
      if (c.op == Op::Eq) return *f == *lit;
      if (c.op == Op::Ne) return *f != *lit;
    }
  }
  // A type mismatch does not hold for "!=" either, so a != b is not simply the reverse of a == b
  // here.
  logx::Debug.Printf("rule %s: comparison of %s with a value of another type does not hold", rule, c.fieldName);
  return false;
}

bool Holds(const KB::Expression& e, const DeviceFact& fact, const std::string& rule) {
  for (const auto& all : e) {
    bool ok = true;
    for (const auto& c : all) {
      if (!Holds(c, fact, rule)) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

Error KnowledgeBase::Load(std::string_view text) {
  std::vector<Rule> rules;
  Parser p(text);
  if (Error err = p.Parse(rules)) return err;
  // The keys are views into the names in rules, so that vector must not grow or be reordered while
  // the map is in use.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (!seen.emplace(rules[i].name, i).second) return fmt::Errorf("rule text: duplicate rule name %q", rules[i].name);
  // This needs a pass of its own because a rule may retract one that stands later in the text. A
  // name that is not found keeps target -1, which Execute ignores.
  for (Rule& r : rules)
    for (Statement& st : r.then)
      if (st.kind == Statement::Kind::Retract)
        if (auto it = seen.find(st.name); it != seen.end()) st.target = static_cast<std::ptrdiff_t>(it->second);
  // Sorting indices leaves the rules in place and the retract targets valid. Saliences 5, 10, 10
  // give the order 1, 2, 0; the stable sort keeps 1 before 2.
  std::vector<std::size_t> order(rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rules[a].salience > rules[b].salience; });
  rules_ = std::move(rules);
  order_ = std::move(order);
  return {};
}

// Holds references into kb throughout, so `call` must not reload it. Actions already performed are
// not undone when a later statement fails.
Error Execute(const KnowledgeBase& kb, const DeviceFact& fact, const MethodCall& call, int cycleLimit) {
  const auto& rules = kb.Rules();
  const auto& order = kb.Order();
  // The fact does not change during an execution, so a rule's when-clause
  // holds or not once for all: the next rule to run is the first one, in
  // salience order, that is active and holds.
  std::vector<char> active(rules.size(), 1);
  // -1 means not evaluated yet. Both vectors are indexed by text position, as the retract targets
  // are, and not by position in the salience order.
  std::vector<signed char> holds(rules.size(), -1);
  std::size_t cursor = 0;
  for (int cycle = 0;; ) {
    // The cursor need not go back: a rule passed over is inactive or does not hold, and neither
    // can change again. It stays on a rule that has run, so a rule that does not retract itself
    // runs again in the next cycle.
    while (cursor < order.size()) {
      const std::size_t r = order[cursor];
      if (active[r]) {
        if (holds[r] < 0) holds[r] = Holds(rules[r].when, fact, rules[r].name) ? 1 : 0;
        if (holds[r]) break;
      }
      ++cursor;
    }
    if (cursor >= order.size()) return {};
    // With a limit of 5000, the 5000th run still happens and the need for another one fails.
    if (++cycle > cycleLimit) return fmt::Errorf("the rules did not settle within %d cycles", cycleLimit);
    const KB::Rule& rule = rules[order[cursor]];
    for (const KB::Statement& st : rule.then) {
      switch (st.kind) {
        case KB::Statement::Kind::Call: {
          // Non-text arguments are accepted by Load and refused only here, when the rule runs.
          if (st.args.size() != st.literals.size()) return fmt::Errorf("rule %s: %s takes texts", rule.name, st.name);
          if (Error err = call(st.name, st.args)) return fmt::Errorf("rule %s: %s: %v", rule.name, st.name, err);
          break;
        }
        case KB::Statement::Kind::Retract:
          if (st.target >= 0) active[static_cast<std::size_t>(st.target)] = 0;
          break;
        case KB::Statement::Kind::Log:
          logx::Info.Print(st.name);
          break;
      }
    }
  }
}

}  // namespace veltrane::policy::policyengine
