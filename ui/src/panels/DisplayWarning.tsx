import { ShieldAlert } from "lucide-react";
import { Button } from "./controls";
import type { ViewProps } from "./view";

export function DisplayWarning({ controller }: Pick<ViewProps, "controller">) {
  return (
    <div className="display-warning" role="alert">
      <ShieldAlert size={20} aria-hidden="true" />
      <div>
        <strong>전체 디스플레이 개인정보 확인</strong>
        <p>다른 앱, 알림, 화면에 보이는 개인정보가 PNG에 포함될 수 있습니다.</p>
      </div>
      <div className="display-warning-actions">
        <Button onClick={controller.cancelDisplayWarning}>취소</Button>
        <Button className="primary" onClick={() => void controller.selectScreenTarget("display")}>
          확인하고 선택
        </Button>
      </div>
    </div>
  );
}
