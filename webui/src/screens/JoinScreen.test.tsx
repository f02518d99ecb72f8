// @vitest-environment happy-dom
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Profile } from "../api/records";
import { NavigationProvider } from "../app/navigation";
import { ProfilesContext, type ProfilesState } from "../app/profiles";
import { readStored } from "../lib/storage";
import { failure, fakeAgent, ok, renderScreen, type Answer, type Routes } from "../testing/render";
import { JoinScreen } from "./JoinScreen";

const registration = { isRegistered: false, imagePng: { mimeType: "image/png", data: "iVBORw0KGgo=" } };
const STANDBY: Profile = { id: "p-standby", name: "Standby", controller: "ctl.corva.test", registration };
const OFFICE: Profile = { id: "p-office", name: "Office", isRegistered: true };
const NOT_FOUND = failure(404, "profile_not_found");

function profilesState(change: Partial<ProfilesState> = {}): ProfilesState {
  return {
    profiles: [],
    listError: null,
    refetchList: () => {},
    selectedId: null,
    select: () => {},
    created: null,
    streamState: "ok",
    reopenStream: () => {},
    setActive: () => {},
    switching: null,
    agentDown: false,
    ...change,
  };
}

const join = (state: ProfilesState) => (
  <NavigationProvider>
    <ProfilesContext.Provider value={state}>
      <JoinScreen />
    </ProfilesContext.Provider>
  </NavigationProvider>
);

async function showJoin(routes: Routes, state = profilesState()) {
  const agent = fakeAgent(routes);
  const view = await renderScreen(join(state));
  return { agent, view };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("JoinScreen", () => {
  it.each([
    { name: "the standby profile's code", standby: ok(STANDBY), used: undefined, qr: true, joined: null, error: null },
    {
      name: "the used profile once joined",
      standby: NOT_FOUND,
      used: ok(OFFICE),
      qr: false,
      joined: "This node has already joined corva Office.",
      error: null,
    },
    {
      name: "the used profile's code while it is not joined",
      standby: NOT_FOUND,
      used: ok({ ...STANDBY, isRegistered: false }),
      qr: true,
      joined: null,
      error: null,
    },
    {
      name: "a failed standby read",
      standby: failure(502, "controller_unreachable"),
      used: undefined,
      qr: false,
      joined: null,
      error: "controller_unreachable",
    },
    { name: "a failed used profile read", standby: NOT_FOUND, used: failure(500, "internal"), qr: false, joined: null, error: "internal" },
    {
      name: "a standby answer that is no profile",
      standby: ok({ name: "Standby" }),
      used: undefined,
      qr: false,
      joined: null,
      error: "data_error",
    },
  ])(
    "shows $name",
    async ({
      standby,
      used,
      qr,
      joined,
      error,
    }: {
      standby: Answer;
      used?: Answer;
      qr: boolean;
      joined: string | null;
      error: string | null;
    }) => {
      const routes: Routes = { "GET /standby-profile": standby };
      if (used) routes["GET /used-profile"] = used;
      await showJoin(routes);
      await waitFor(() => expect(screen.queryByRole("status")).toBeNull());
      expect(screen.queryByTestId("registration-qr") !== null).toBe(qr);
      expect(screen.queryByTestId("already-joined")?.textContent ?? null).toBe(joined);
      expect(screen.queryByRole("alert")?.getAttribute("data-error-key") ?? null).toBe(error);
    },
  );

  it("asks for the typed controller once the typing has stopped for a second", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { agent } = await showJoin({
      "GET /standby-profile": ok(STANDBY),
      "GET /standby-profile?controller=b.corva.test": ok({ ...STANDBY, id: "p-b", controller: "b.corva.test" }),
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole("button", { name: "controller configuration" }));
    const input = screen.getByRole("textbox", { name: "controller configuration" });
    expect((input as HTMLInputElement).value).toBe("ctl.corva.test");
    fireEvent.change(input, { target: { value: "a.corva.test" } });
    await act(() => vi.advanceTimersByTimeAsync(500));
    fireEvent.change(input, { target: { value: " b.corva.test " } });
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(agent.calls().map((c) => c.path)).toEqual(["/standby-profile"]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(agent.calls().map((c) => c.path)).toEqual(["/standby-profile", "/standby-profile?controller=b.corva.test"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    { name: "a profile created while open", change: { created: OFFICE }, confirmed: "Office" },
    {
      name: "the shown standby profile registered in place",
      change: { profiles: [{ ...STANDBY, isRegistered: true }] },
      confirmed: "Standby",
    },
    { name: "no other profile that registered", change: { profiles: [OFFICE] }, confirmed: null },
  ])("confirms $name and shows it on request", async ({ change, confirmed }) => {
    const select = vi.fn();
    const { view } = await showJoin({ "GET /standby-profile": ok(STANDBY) }, profilesState({ select }));
    await screen.findByTestId("registration-qr");
    view.rerender(join(profilesState({ select, ...change })));
    if (confirmed === null) {
      expect(screen.queryByTestId("join-done")).toBeNull();
      return;
    }
    expect(screen.getByTestId("join-done").textContent).toContain(`This device joined ${confirmed}.`);
    fireEvent.click(screen.getByRole("button", { name: "Show the corva" }));
    const id = confirmed === "Office" ? OFFICE.id : STANDBY.id;
    expect(select).toHaveBeenCalledWith(id);
    expect(readStored("navigation:location")).toBe("home");
  });

  it("does not confirm a profile created before the screen opened, and joins another after a confirmation", async () => {
    const before = { ...OFFICE, id: "p-before", name: "Before" };
    const { agent, view } = await showJoin({ "GET /standby-profile": ok(STANDBY) }, profilesState({ created: before }));
    await screen.findByTestId("registration-qr");
    expect(screen.queryByTestId("join-done")).toBeNull();
    view.rerender(join(profilesState({ created: OFFICE })));
    fireEvent.click(screen.getByRole("button", { name: "Join another corva" }));
    await screen.findByTestId("registration-qr");
    await waitFor(() => expect(agent.calls()).toHaveLength(2));
  });
});
