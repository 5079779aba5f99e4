import { ShieldAlert } from "lucide-react";

/** A capture or cloud failure: the page's headline for it, what the native side said, its code. */
export function ErrorNotice({ headline, message, code }: { headline: string; message: string; code: string }) {
  return (
    <div className="capture-error" role="alert">
      <ShieldAlert size={18} aria-hidden="true" />
      <div>
        <strong>{headline}</strong>
        <p>{message}</p>
        <code>{code}</code>
      </div>
    </div>
  );
}
