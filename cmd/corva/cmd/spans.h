// Text with colours: views build their lines and cells from spans, and only the renderer writes
// colour codes (while the colour switch is on), after cleaning the span's text.
#pragma once

#include <string>
#include <vector>

namespace cv::corva {

// ANSI foreground colours; kNone prints plain.
enum class Color {
  kNone = 0,
  kRed = 31,
  kGreen = 32,
  kYellow = 33,
  kBlue = 34,
  kCyan = 36,
  kWhite = 37
};

struct Span {
  std::string text{};
  Color color = Color::kNone;

  friend bool operator==(const Span&, const Span&) = default;
};

using Spans = std::vector<Span>;

inline Span Plain(std::string text) { return Span{std::move(text), Color::kNone}; }

// The cleaned texts (SanitizeText), each coloured span in its start sequence and the reset
// sequence while the colour switch is on.
std::string RenderSpans(const Spans& spans);
std::string RenderSpan(const Span& span);

// The spans' texts joined, as the user reads them.
std::string PlainText(const Spans& spans);

}  // namespace cv::corva
