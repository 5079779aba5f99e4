import type { ComponentType, ReactNode } from "react";

export type IconType = ComponentType<{
  size?: number;
  fill?: string;
  className?: string;
  "aria-hidden"?: boolean | "true";
}>;

export function Icon({ of: Of, filled }: { of: IconType; filled?: boolean }) {
  return <Of size={16} aria-hidden="true" {...(filled ? { fill: "currentColor" } : {})} />;
}

export function Button(props: { className?: string; disabled?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className={props.className} disabled={props.disabled} onClick={props.onClick}>
      {props.children}
    </button>
  );
}
