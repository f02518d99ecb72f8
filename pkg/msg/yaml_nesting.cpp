#include "pkg/msg/yaml_nesting.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace cv::msg {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

class NestingScan {
 public:
  explicit NestingScan(int max_depth) : max_depth_(max_depth) {}

  // Reads line number `number` (without its newline); false when the nesting went past the
  // limit there, at mark().
  bool Line(int number, std::string_view line);
  const YAML::Mark& mark() const { return mark_; }

 private:
  enum Kind : unsigned { kSequence = 1, kMapping = 2 };
  struct Block {
    int column;
    unsigned kinds;  // a mapping, and a sequence that is one of its values, share a column
  };

  bool OpenBlock(int column, Kind kind);
  bool OpenFlow(int column);
  bool WithinLimit(int column);

  const int max_depth_;
  int line_ = 0;
  std::vector<Block> blocks_;
  int block_depth_ = 0;
  int flow_depth_ = 0;
  bool node_ = true;          // a node may start here
  int node_column_ = 0;       // where the current node started: a key's column
  char quote_ = 0;            // the quote of a quoted scalar still open
  bool after_quote_ = false;  // the last token was a quoted scalar (a JSON-like key in flow)
  std::optional<int> block_scalar_parent_;  // in a block scalar: lines deeper than this are text
  YAML::Mark mark_;
};

bool NestingScan::Line(int number, std::string_view line) {
  line_ = number;
  std::size_t i = 0;
  if (quote_ == 0) {
    const std::size_t indent = line.find_first_not_of(' ');
    const std::size_t first = line.find_first_not_of(" \t\r");
    const bool blank = first == std::string_view::npos;
    if (block_scalar_parent_) {
      if (blank || static_cast<int>(indent) > *block_scalar_parent_) return true;
      block_scalar_parent_.reset();
    }
    if (blank || line[first] == '#') return true;
    if (flow_depth_ == 0) {
      while (!blocks_.empty() && blocks_.back().column > static_cast<int>(indent)) {
        block_depth_ -= std::popcount(blocks_.back().kinds);
        blocks_.pop_back();
      }
      node_ = true;
    }
    i = indent;
  }
  for (; i < line.size(); ++i) {
    const char c = line[i];
    const int column = static_cast<int>(i);
    if (quote_ != 0) {
      if (quote_ == '"' && c == '\\') {
        ++i;
      } else if (c == quote_ && quote_ == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
      } else if (c == quote_) {
        quote_ = 0;
        after_quote_ = true;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '#' && (i == 0 || IsSpace(line[i - 1]))) break;
    const bool after_quote = after_quote_;
    after_quote_ = false;
    const bool spaced = i + 1 == line.size() || IsSpace(line[i + 1]);
    if (node_) {
      node_column_ = column;
      if (c == '"' || c == '\'') {
        quote_ = c;
        node_ = false;
        continue;
      }
      if (c == '&' || c == '!') {  // an anchor or a tag: the node follows
        i = std::min(line.find_first_of(" \t", i), line.size());
        continue;
      }
      if (flow_depth_ == 0) {
        if (c == '|' || c == '>') {
          block_scalar_parent_ = blocks_.empty() ? -1 : blocks_.back().column;
          return true;
        }
        if (i == 0 && line.starts_with("---") && (line.size() == 3 || IsSpace(line[3]))) {
          i += 2;
          continue;
        }
        if ((c == '-' || c == '?') && spaced) {
          if (!OpenBlock(column, c == '-' ? kSequence : kMapping)) return false;
          continue;
        }
      }
    }
    switch (c) {
      case '[':
      case '{':
        if (node_ || flow_depth_ > 0) {
          if (!OpenFlow(column)) return false;
          node_ = true;
          continue;
        }
        break;
      case ']':
      case '}':
        if (flow_depth_ > 0) {
          --flow_depth_;
          node_ = false;
          continue;
        }
        break;
      case ',':
        if (flow_depth_ > 0) {
          node_ = true;
          continue;
        }
        break;
      case ':': {
        const bool flow_indicator =
            flow_depth_ > 0 &&
            (after_quote || (i + 1 < line.size() && std::string_view(",[]{}").find(line[i + 1]) !=
                                                        std::string_view::npos));
        if (spaced || flow_indicator) {
          if (flow_depth_ == 0 && !OpenBlock(node_column_, kMapping)) return false;
          node_ = true;
          continue;
        }
        break;
      }
      default:
        break;
    }
    node_ = false;
  }
  return true;
}

bool NestingScan::OpenBlock(int column, Kind kind) {
  if (!blocks_.empty() && blocks_.back().column == column) {
    if ((blocks_.back().kinds & kind) != 0) return true;
    blocks_.back().kinds |= kind;
  } else {
    blocks_.push_back({column, kind});
  }
  ++block_depth_;
  return WithinLimit(column);
}

bool NestingScan::OpenFlow(int column) {
  ++flow_depth_;
  return WithinLimit(column);
}

bool NestingScan::WithinLimit(int column) {
  if (block_depth_ + flow_depth_ <= max_depth_) return true;
  mark_.line = line_;
  mark_.column = column;
  return false;
}

}  // namespace

std::optional<YAML::Mark> FindExcessNesting(std::string_view yaml, int max_depth) {
  NestingScan scan(max_depth);
  int number = 0;
  for (std::size_t start = 0; start <= yaml.size(); ++number) {
    const std::size_t end = std::min(yaml.find('\n', start), yaml.size());
    if (!scan.Line(number, yaml.substr(start, end - start))) return scan.mark();
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace cv::msg
