import { describe, expect, it } from "vitest";
import { formProblems, supportBody } from "./form";

const empty = { title: "", customerEmail: "", text: "" };

describe("formProblems", () => {
  it("counts code points, not UTF-16 units", () => {
    expect(formProblems({ ...empty, title: "a".repeat(200) })).toEqual([]);
    expect(formProblems({ ...empty, title: "a".repeat(201) })).toEqual(["title_too_long"]);
    expect(formProblems({ ...empty, title: "😀".repeat(200) })).toEqual([]);
    expect(formProblems({ ...empty, text: "😀".repeat(20_001) })).toEqual(["text_too_long"]);
  });

  it("measures the trimmed title", () => {
    expect(formProblems({ ...empty, title: `  ${"a".repeat(200)}  ` })).toEqual([]);
  });

  it.each([
    ["me@example.com", []],
    ["  me@example.com ", []],
    ["me @example.com", ["email_invalid"]],
    ["me@@example.com", ["email_invalid"]],
    ["@example.com", ["email_invalid"]],
    ["me@", ["email_invalid"]],
    ["<me>@example.com", ["email_invalid"]],
    [`${"a".repeat(250)}@b.cd`, ["email_too_long"]],
  ])("e-mail %s", (email, problems) => {
    expect(formProblems({ ...empty, customerEmail: email })).toEqual(problems);
  });
});

describe("supportBody", () => {
  it("trims title and e-mail and leaves empty fields out", () => {
    expect(supportBody({ title: "  Slow  ", customerEmail: " ", text: "details" })).toEqual({ title: "Slow", text: "details" });
    expect(supportBody(empty)).toEqual({});
  });
});
