#include "cmd/corva/cmd/table.h"

#include <algorithm>

#include "base/utf8.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/terminal.h"

namespace cv::corva {
namespace {

// One character of a cell with its colour and width, so lines can be measured and split.
struct Glyph {
  std::string bytes;
  Color color;
  std::size_t width;
};
using GlyphLine = std::vector<Glyph>;
using CellLines = std::vector<GlyphLine>;

CellLines SplitCell(const Spans& spans) {
  CellLines lines(1);
  for (const Span& span : spans) {
    const std::string text = SanitizeText(span.text);
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t size = base::DecodeRune(std::string_view(text).substr(i)).width;
      std::string bytes = text.substr(i, size);
      i += size;
      if (bytes == "\n") {
        lines.emplace_back();
      } else if (bytes == "\t") {
        lines.back().push_back(Glyph{" ", span.color, 1});
      } else {
        const std::size_t width = DisplayWidth(bytes);
        lines.back().push_back(Glyph{std::move(bytes), span.color, width});
      }
    }
  }
  return lines;
}

std::size_t LineWidth(const GlyphLine& line) {
  std::size_t width = 0;
  for (const Glyph& glyph : line) width += glyph.width;
  return width;
}

// Greedy word wrap at limit columns; a word longer than the limit is cut.
CellLines WrapLine(const GlyphLine& line, std::size_t limit) {
  CellLines out(1);
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = i;
    std::size_t word_width = 0;
    while (end < line.size() && line[end].bytes != " ") word_width += line[end++].width;
    const std::size_t current = LineWidth(out.back());
    const std::size_t gap = out.back().empty() ? 0 : 1;
    if (current + gap + word_width > limit && !out.back().empty()) out.emplace_back();
    if (!out.back().empty()) out.back().push_back(Glyph{" ", line[i - 1].color, 1});
    for (std::size_t k = i; k < end; ++k) {
      if (LineWidth(out.back()) + line[k].width > limit && !out.back().empty()) out.emplace_back();
      out.back().push_back(line[k]);
    }
    i = end;
    while (i < line.size() && line[i].bytes == " ") ++i;
  }
  return out;
}

std::string RenderGlyphs(const GlyphLine& line) {
  Spans spans;
  for (const Glyph& glyph : line) {
    if (spans.empty() || spans.back().color != glyph.color) spans.push_back(Span{"", glyph.color});
    spans.back().text += glyph.bytes;
  }
  return RenderSpans(spans);
}

std::string Pad(const GlyphLine& line, std::size_t width, Align align) {
  const std::size_t room = width - std::min(width, LineWidth(line));
  std::size_t left = 0;
  if (align == Align::kRight) left = room;
  if (align == Align::kCenter) left = room / 2;
  return std::string(left, ' ') + RenderGlyphs(line) + std::string(room - left, ' ');
}

std::string Rule(const std::vector<std::size_t>& widths, const char* left, const char* middle,
                 const char* right) {
  std::string line = left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += middle;
    for (std::size_t k = 0; k < widths[c] + 2; ++k) line += "─";
  }
  return line + right + "\n";
}

struct Layout {
  std::vector<CellLines> header;
  std::vector<std::vector<CellLines>> rows;
  std::vector<std::size_t> widths;
};

void Measure(Layout& layout) {
  std::fill(layout.widths.begin(), layout.widths.end(), 0);
  const auto widen = [&](const std::vector<CellLines>& row) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      for (const GlyphLine& line : row[c]) {
        layout.widths[c] = std::max(layout.widths[c], LineWidth(line));
      }
    }
  };
  widen(layout.header);
  for (const auto& row : layout.rows) widen(row);
}

std::size_t TotalWidth(const Layout& layout, bool frame) {
  std::size_t total = frame ? layout.widths.size() + 1 : 0;
  for (std::size_t width : layout.widths) total += width + 2;
  return total;
}

void WrapCells(std::vector<CellLines>& row) {
  for (CellLines& cell : row) {
    CellLines wrapped;
    for (const GlyphLine& line : cell) {
      for (GlyphLine& piece : WrapLine(line, kWrapColumns)) wrapped.push_back(std::move(piece));
    }
    cell = std::move(wrapped);
  }
}

std::string RenderRow(const std::vector<CellLines>& row, const std::vector<std::size_t>& widths,
                      const std::vector<Align>& aligns, Align fallback, bool frame) {
  std::size_t height = 1;
  for (const CellLines& cell : row) height = std::max(height, cell.size());
  std::string out;
  for (std::size_t k = 0; k < height; ++k) {
    std::string line = frame ? "│" : "";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const GlyphLine empty;
      const GlyphLine& text = c < row.size() && k < row[c].size() ? row[c][k] : empty;
      const Align align = c < aligns.size() ? aligns[c] : fallback;
      line += " " + Pad(text, widths[c], align) + " ";
      if (frame) line += "│";
    }
    if (!frame) line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string RenderTable(const Table& table, std::size_t terminal_width) {
  std::size_t columns = table.headers.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  Layout layout;
  layout.widths.resize(columns);
  for (const std::string& header : table.headers)
    layout.header.push_back(SplitCell({Plain(header)}));
  for (const auto& row : table.rows) {
    auto& cells = layout.rows.emplace_back();
    for (const Spans& cell : row) cells.push_back(SplitCell(cell));
  }
  Measure(layout);
  if (TotalWidth(layout, table.frame) > terminal_width) {
    WrapCells(layout.header);
    for (auto& row : layout.rows) WrapCells(row);
    Measure(layout);
  }

  std::string out;
  if (table.frame) out += Rule(layout.widths, "┌", "┬", "┐");
  if (!table.headers.empty()) {
    out += RenderRow(layout.header, layout.widths, table.header_align, Align::kCenter, table.frame);
    if (table.frame) out += Rule(layout.widths, "├", "┼", "┤");
  }
  for (const auto& row : layout.rows) {
    out += RenderRow(row, layout.widths, table.cell_align, Align::kLeft, table.frame);
  }
  if (table.frame) out += Rule(layout.widths, "└", "┴", "┘");
  return out;
}

}  // namespace cv::corva
