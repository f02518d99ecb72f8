import type { Profile } from "../api/records";

// The registration QR code of a profile: the Base64 PNG of its registration.
export function QrImage({ profile, label }: { profile: Profile; label: string }) {
  const png = profile.registration?.imagePng?.data;
  if (!png) return null;
  return (
    <img
      data-testid="registration-qr"
      src={`data:image/png;base64,${png}`}
      alt={label}
      width={256}
      height={256}
      className="rounded bg-white p-3"
      style={{ imageRendering: "pixelated" }}
    />
  );
}
