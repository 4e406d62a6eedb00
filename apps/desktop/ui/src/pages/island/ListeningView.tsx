// The island while the push-to-talk shortcut is held: a wave, the keys, and what is heard.
import { translate } from "../../i18n/translate";
import type { EngineShell, EngineSource, EngineView } from "../../state/types";
import { useEngineSelect } from "../../state/useEngine";
import { LevelWave } from "./LevelWave";
import { listeningModel } from "./listening";

const partialOf = (v: EngineView) => v.partials.out.text;

export function ListeningView({
  engine,
  pttKeys,
}: {
  engine: EngineShell & { source: EngineSource };
  pttKeys: unknown;
}) {
  const partial = useEngineSelect(engine.source, partialOf);
  const m = listeningModel({ keys: pttKeys, partial, latched: engine.ptt.latched, tail: engine.ptt.tail });
  return (
    <div data-listening className="flex w-[320px] max-w-full flex-col gap-1 text-caption">
      <div className="flex items-center gap-2 text-accent">
        <LevelWave
          db={engine.state.micDb}
          voice={engine.state.micVoice}
          partial={partial !== ""}
          bars={5}
          height={18}
        />
        <strong className="text-ink">{translate("bar.status.listening")}</strong>
        <span data-ptt-keys className="ml-auto flex gap-1">
          {m.keys.map((k) => (
            <kbd key={k} className="rounded-sm bg-surface-3 px-1.5 text-micro text-ink-2">
              {k}
            </kbd>
          ))}
        </span>
      </div>
      {m.line && (
        <p data-listening-line className="truncate text-ink-2">
          {m.line}
        </p>
      )}
      {m.finishing && (
        <p data-ptt-finishing className="text-micro text-muted">
          {translate("bar.ptt.finishing")}
        </p>
      )}
    </div>
  );
}
