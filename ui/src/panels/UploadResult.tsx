import { ExternalLink, ShieldCheck } from "lucide-react";
import { Button, Icon } from "./controls";
import type { ViewProps } from "./view";

export function UploadResult({ state, controller }: ViewProps) {
  const result = state.uploadResult!;
  return (
    <section className="cloud-result" role="status">
      <ShieldCheck size={20} aria-hidden="true" />
      <div>
        <strong>클라우드 프로젝트가 준비되었습니다.</strong>
        <p>{`${result.uploadedAssets}개 asset · ${result.uploadedSteps}개 Step · 로컬 원본 삭제 완료`}</p>
      </div>
      {result.marqenUrl && (
        <Button onClick={() => void controller.openWebEditor()}>
          <Icon of={ExternalLink} />
          {" Marqen 열기"}
        </Button>
      )}
    </section>
  );
}
