import { Check, CloudUpload, ExternalLink, FolderOpen, RotateCcw } from "lucide-react";
import type { SmartCaptureSnapshot } from "../schemas";
import { Button, Icon } from "./controls";
import type { ViewProps } from "./view";

export function CompletedCard({ state, controller, snapshot }: ViewProps & { snapshot: SmartCaptureSnapshot }) {
  const connection = state.connectionSnapshot;
  const connected = connection?.status === "connected";
  const result = state.uploadResult;
  return (
    <section className="capture-result" role="status">
      <span className="result-check" aria-hidden="true">
        <Check size={18} />
      </span>
      <strong>Smart Step 녹화가 로컬에 완료되었습니다.</strong>
      <p>{`${snapshot.assetCount}개 장면 · ${snapshot.stepCount}개 Step`}</p>
      <code className="session-directory">{snapshot.directory}</code>
      <div className="result-actions">
        {(result === null || !result.localOriginalsDeleted) && (
          <Button onClick={() => void controller.revealLastScene()}>
            <Icon of={FolderOpen} />
            {" 마지막 장면"}
          </Button>
        )}
        {connected && result === null && (
          <Button className="primary" disabled={state.uploading} onClick={() => void controller.uploadHeldCapture()}>
            <Icon of={CloudUpload} />
            {state.uploading ? "업로드 중…" : connection.targetProjectId ? "빈 프로젝트에 추가" : "Marqen로 업로드"}
          </Button>
        )}
        {!connected && result === null && (
          <Button className="primary" onClick={() => void controller.beginAccountLink()}>
            <Icon of={ExternalLink} />
            {" 계정 연결"}
          </Button>
        )}
        {result?.marqenUrl && (
          <Button className="primary" onClick={() => void controller.openWebEditor()}>
            <Icon of={ExternalLink} />
            {" 웹 Marqen 열기"}
          </Button>
        )}
        <Button onClick={() => void controller.newRecording()}>
          <Icon of={RotateCcw} />
          {" 새 녹화"}
        </Button>
      </div>
    </section>
  );
}
