// @vitest-environment happy-dom
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Node, TargetRef } from "../../api/records";
import { failure, fakeAgent, ok, renderScreen, type Answer } from "../../testing/render";
import { Targets } from "./Targets";

const target = (id: string, name: string, extra: Partial<TargetRef> = {}): TargetRef => ({
  id,
  name,
  isSelected: false,
  canSelect: true,
  canQueryDevices: false,
  connectivityClasses: ["selectable"],
  effectiveStatus: "available",
  ...extra,
});

const nodeWith = (targets: TargetRef[]): Node => ({
  serial: "n1",
  name: "gateway",
  address: "100.64.0.2",
  isSelf: false,
  isFavorite: false,
  connectivity: { targets },
});

const WRITE = "PUT /profiles/p1/nodes/n1/connectivity-targets";

const row = (id: string) => document.querySelector<HTMLElement>(`li[data-target-id="${id}"]`)!;

describe("Targets", () => {
  it.each([
    { name: "switching one on adds it to the selection", flip: "Printers", want: ["t-lan", "t-cam", "t-print"] },
    { name: "switching one off leaves the others", flip: "Office LAN", want: ["t-cam"] },
  ])("$name", async ({ flip, want }) => {
    const targets = [
      target("t-lan", "Office LAN", { isSelected: true }),
      target("t-print", "Printers"),
      target("t-cam", "Cameras", { isSelected: true }),
    ];
    const agent = fakeAgent({ [WRITE]: (sent) => ok({ serial: "n1", echo: sent.body }) });
    await renderScreen(<Targets profileId="p1" node={nodeWith(targets)} />);
    fireEvent.click(screen.getByRole("switch", { name: flip }));
    await waitFor(() => expect(agent.calls("PUT")).toHaveLength(1));
    expect(agent.calls("PUT")[0]).toEqual({
      method: "PUT",
      path: "/profiles/p1/nodes/n1/connectivity-targets",
      body: { selectedTargetIds: want },
    });
  });

  it.each([
    { name: "a known state", given: { effectiveStatus: "Blocked" }, state: "Blocked", text: "A security policy blocks this target." },
    { name: "an unknown state", given: { effectiveStatus: "sleeping" }, state: "Unknown", text: "The state of this target is not known." },
    {
      name: "a permanent active target",
      given: { effectiveStatus: "active", connectivityClasses: ["permanent"] },
      state: "Active",
      text: "This target is always routed.",
    },
    {
      name: "the allowed traffic",
      given: {
        routes: [
          { allowedIp: "10.0.0.0/24", trafficSelector: { protocol: "tcp", destinationPorts: ["443", "8000-8080"] } },
          { allowedIp: "10.0.1.5" },
        ],
      },
      state: "Available",
      text: "This target can be selected. · Allowed traffic: 10.0.0.0/24 tcp 443,8000-8080; 10.0.1.5",
    },
  ])("describes $name", async ({ given, state, text }) => {
    fakeAgent({});
    await renderScreen(<Targets profileId="p1" node={nodeWith([target("t", "LAN", given)])} />);
    expect(within(row("t")).getByText(state)).toBeDefined();
    expect(within(row("t")).getByText(text)).toBeDefined();
  });

  it("offers a switch and the devices only where the target allows them", async () => {
    fakeAgent({});
    const targets = [target("t-fixed", "Fixed", { canSelect: false, canQueryDevices: true }), target("t-free", "Free")];
    await renderScreen(<Targets profileId="p1" node={nodeWith(targets)} />);
    expect(within(row("t-fixed")).queryByRole("switch")).toBeNull();
    expect(within(row("t-fixed")).getByRole("button", { name: "Devices" })).toBeDefined();
    expect(within(row("t-free")).getByRole("switch", { name: "Free" })).toBeDefined();
    expect(within(row("t-free")).queryByRole("button", { name: "Devices" })).toBeNull();
  });

  it.each([
    { name: "a refused write", answer: failure(403, "forbidden"), key: "forbidden" },
    { name: "an answer that is no node", answer: ok({ name: "gateway" }), key: "data_error" },
  ])("shows $name as an error and lets the switch be used again", async ({ answer, key }: { answer: Answer; key: string }) => {
    fakeAgent({ [WRITE]: answer });
    await renderScreen(<Targets profileId="p1" node={nodeWith([target("t", "LAN")])} />);
    const toggle = screen.getByRole("switch", { name: "LAN" });
    fireEvent.click(toggle);
    const alert = await screen.findByRole("alert");
    expect(alert.getAttribute("data-error-key")).toBe(key);
    expect((toggle as HTMLButtonElement).disabled).toBe(false);
  });
});
