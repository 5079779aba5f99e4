import { ExternalLink, ShieldCheck } from "lucide-react";
import { ACCOUNT_STATUS_LABEL } from "../labels";
import type { ViewProps } from "./view";

export function AccountCard({ state, controller }: ViewProps) {
  const connection = state.connectionSnapshot;
  const connected = connection?.status === "connected";
  return (
    <>
      <div className={`account-state${connected ? " is-ready" : ""}`}>
        {connected ? <ShieldCheck size={18} aria-hidden="true" /> : <ExternalLink size={18} aria-hidden="true" />}
        <div className="account-text">
          <strong>{connection ? ACCOUNT_STATUS_LABEL[connection.status] : "계정 확인 중"}</strong>
          <span>{connection?.prefix ? `Token ${connection.prefix}… · Keychain` : "브라우저에서 안전하게 연결"}</span>
        </div>
      </div>
      {!connected && (
        <button
          type="button"
          className="secondary"
          disabled={state.uploading}
          onClick={() => void controller.beginAccountLink()}
        >
          <ExternalLink size={16} aria-hidden="true" />
          {" 브라우저에서 계정 연결"}
        </button>
      )}
      <p className="keychain-note">
        <span className="dot dot-green" aria-hidden="true" />
        {" API 토큰은 WebView가 아닌 macOS Keychain에만 저장됩니다."}
      </p>
    </>
  );
}
