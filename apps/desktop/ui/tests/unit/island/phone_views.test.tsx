import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import en from "../../../src/i18n/tables/ui/en-US.json";
import { callFromOffer } from "../../../src/api/phoneRules";
import { PhoneCallView } from "../../../src/pages/island/PhoneCall";
import { typedNumber } from "../../../src/pages/island/PhoneDialer";
import { initialPhoneState, PhoneModel, type PhonePorts } from "../../../src/pages/island/phoneModel";

const model = new PhoneModel({} as PhonePorts);

function viewOf(status: string, cancelled = "") {
  const call = {
    ...callFromOffer({ call_id: "c1", remote_e164: "+5511987654321" } as never, 0),
    direction: "out",
    status,
  };
  const state = { ...initialPhoneState(), call, cancelled };
  const props = { phone: model, state, mine: "pt", captions: null, remoteCaption: false, onKeypad: () => undefined };
  return renderToStaticMarkup(<PhoneCallView {...props} onBuy={() => undefined} onShowNumber={() => undefined} />);
}

describe("phone views", () => {
  it("offer the number after a failed call and a retry after an unanswered one", () => {
    const rows: [string, string[], string[]][] = [
      ["failed", [en["phone.showNumber"], en["phone.failed.hint"]], [en["phone.retry"]]],
      ["no_answer", [en["phone.retry"], en["phone.free"]], [en["phone.showNumber"]]],
      ["busy", [en["phone.retry"], en["phone.detail.busy"]], [en["phone.showNumber"]]],
      ["ended", [en["phone.end.done"]], [en["phone.retry"], en["phone.showNumber"]]],
      // Cancelled by the user: told as such, whatever status the unanswered call got.
      [
        "no_answer|c1",
        [en["phone.state.cancelled"], en["phone.detail.cancelled"], en["phone.retry"]],
        [en["phone.state.no_answer"], en["phone.detail.no_answer"]],
      ],
      ["no_answer|c2", [en["phone.state.no_answer"]], [en["phone.state.cancelled"]]],
    ];
    for (const [row, shown, hidden] of rows) {
      const [status, cancelled] = row.split("|");
      const html = viewOf(status, cancelled);
      for (const text of shown) expect(html, status).toContain(text);
      for (const text of hidden) expect(html, status).not.toContain(text);
    }
  });

  it("typed numbers get a plus unless they have one or start with 00", () => {
    const rows: [string, string][] = [
      [" 11 98765", "+11 98765"],
      ["+44 20", "+44 20"],
      ["0044", "0044"],
      ["0", "+"],
      ["", ""],
    ];
    for (const [typed, out] of rows) expect(typedNumber(typed)).toBe(out);
  });
});
