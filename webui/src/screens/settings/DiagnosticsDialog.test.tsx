// @vitest-environment happy-dom
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { failure, fakeAgent, ok, renderScreen, type Answer } from "../../testing/render";
import { DiagnosticsDialog } from "./DiagnosticsDialog";

const SEND = "POST /diagnostics/support";

interface Fields {
  title?: string;
  email?: string;
  text?: string;
}

function fill({ title, email, text }: Fields) {
  if (title !== undefined) fireEvent.change(screen.getByLabelText("Title"), { target: { value: title } });
  if (email !== undefined) fireEvent.change(screen.getByLabelText("E-mail"), { target: { value: email } });
  if (text !== undefined) fireEvent.change(screen.getByLabelText("Message"), { target: { value: text } });
}

const sendButton = () => screen.getByRole<HTMLButtonElement>("button", { name: "Send" });
const problems = () => Array.from(document.querySelectorAll("[data-problem]")).map((p) => p.getAttribute("data-problem"));

describe("DiagnosticsDialog", () => {
  it.each([
    { name: "an empty form", fields: {}, want: [] },
    { name: "a title of 200 characters", fields: { title: "t".repeat(200) }, want: [] },
    { name: "a title of 201 characters", fields: { title: "t".repeat(201) }, want: ["title_too_long"] },
    { name: "an address without @", fields: { email: "nobody" }, want: ["email_invalid"] },
    { name: "an address in blanks", fields: { email: "  ada@example.test " }, want: [] },
    { name: "a message too long", fields: { text: "m".repeat(20_001) }, want: ["text_too_long"] },
    { name: "two problems", fields: { title: "t".repeat(201), email: "a b@c" }, want: ["title_too_long", "email_invalid"] },
  ])("checks $name", async ({ fields, want }: { fields: Fields; want: string[] }) => {
    const agent = fakeAgent({ [SEND]: ok({ id: "r1", sentAt: "2026-12-17T10:00:00Z" }) });
    await renderScreen(<DiagnosticsDialog onClose={() => {}} />);
    fill(fields);
    expect(problems()).toEqual(want);
    expect(sendButton().disabled).toBe(want.length > 0);
    const form = sendButton().closest("form")!;
    if (want.length > 0) {
      // Refused; the mended form is the one sent.
      fireEvent.submit(form);
      fill({ title: "", email: "", text: "" });
    }
    fireEvent.submit(form);
    await screen.findByTestId("support-sent");
    expect(agent.calls()).toHaveLength(1);
  });

  it("sends the trimmed fields without the empty ones and shows the receipt", async () => {
    const agent = fakeAgent({ [SEND]: ok({ id: "r-42", sentAt: "2026-12-17T10:00:00Z" }) });
    await renderScreen(<DiagnosticsDialog onClose={() => {}} />);
    fill({ title: "  Tunnel drops  ", email: "   ", text: " It drops at noon.\n" });
    fireEvent.click(sendButton());
    expect((await screen.findByTestId("support-sent")).textContent).toBe("Diagnostics sent: r-42 at 2026-12-17T10:00:00Z");
    expect(agent.calls()).toEqual([
      { method: "POST", path: "/diagnostics/support", body: { title: "Tunnel drops", text: " It drops at noon.\n" } },
    ]);
  });

  it.each([
    { name: "a refused submission", answer: failure(501, "support_delivery_not_supported"), key: "support_delivery_not_supported" },
    { name: "a receipt without its time", answer: ok({ id: "r1" }), key: "data_error" },
  ])("shows $name as an error and keeps the form", async ({ answer, key }: { answer: Answer; key: string }) => {
    fakeAgent({ [SEND]: answer });
    await renderScreen(<DiagnosticsDialog onClose={() => {}} />);
    fill({ title: "Crash" });
    fireEvent.click(sendButton());
    expect((await screen.findByRole("alert")).getAttribute("data-error-key")).toBe(key);
    expect(screen.queryByTestId("support-sent")).toBeNull();
    expect(screen.getByLabelText<HTMLInputElement>("Title").value).toBe("Crash");
  });

  it("shows the report for review and reads it again on Refresh", async () => {
    let reads = 0;
    const agent = fakeAgent({ "GET /diagnostics": () => ok({ read: ++reads, components: { tunnel: "up" } }) });
    await renderScreen(<DiagnosticsDialog onClose={() => {}} />);
    expect(agent.calls()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Review diagnostics" }));
    const report = await screen.findByTestId("diagnostics-report");
    expect(JSON.parse(report.textContent)).toEqual({ read: 1, components: { tunnel: "up" } });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect((JSON.parse(screen.getByTestId("diagnostics-report").textContent) as { read: number }).read).toBe(2));
  });
});
