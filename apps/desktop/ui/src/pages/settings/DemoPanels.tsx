// With the demo backend: a direct translation-server connection and the engine's status panels.
import { translate as t } from "../../i18n/translate";
import { Button, Row, Section, StatusDot, TextInput } from "../../kit";
import { SERVER_URL_TEMPLATE } from "../../settings/defaults";
import type { PageSettings, SettingsChange } from "../../settings/types";
import type { EngineModel } from "../../state/types";
import { connectionRow, LATENCY_FIELDS, latencyStats, msText, oneDecimal, whole } from "./status";
import { shownValue } from "./values";

export function ServerSection({
  settings,
  update,
  compact,
}: {
  settings: PageSettings;
  update: (c: SettingsChange) => void;
  compact: boolean;
}) {
  return (
    <Section title={t("server.title")} density={compact ? "compact" : "normal"}>
      <Row label={t("server.url")} detail={t("server.url.detail")} stacked>
        <TextInput
          data-testid="server-url"
          spellCheck={false}
          placeholder={SERVER_URL_TEMPLATE}
          value={shownValue(settings, "serverUrl")}
          onChange={(e) => update({ serverUrl: e.target.value })}
        />
      </Row>
      <Row label={t("server.token")} detail={t("server.token.detail")} stacked>
        <TextInput
          data-testid="server-token"
          type="password"
          autoComplete="off"
          value={shownValue(settings, "token")}
          onChange={(e) => update({ token: e.target.value })}
        />
      </Row>
      <Row label={t("server.session")} detail={t("server.session.detail")}>
        <TextInput
          data-testid="server-session"
          className="w-[200px]"
          value={shownValue(settings, "sessionId")}
          onChange={(e) => update({ sessionId: e.target.value })}
        />
      </Row>
    </Section>
  );
}

type PanelEngine = Pick<EngineModel, "sessions" | "sentences" | "ttsChars" | "logs" | "clearLog" | "state">;

export function StatusPanels({ engine, compact }: { engine: PanelEngine; compact: boolean }) {
  const density = compact ? "compact" : "normal";
  const s = engine.state;
  const chars = engine.ttsChars ?? { out: 0, in: 0 };
  return (
    <>
      <Section title={t("status.connection")} density={density}>
        {(["out", "in"] as const).map((direction) => {
          const row = connectionRow(engine.sessions[direction]);
          return (
            <Row key={direction} label={t(`status.${direction}`)} detail={row.detail || undefined}>
              <span
                data-testid={`conn-${direction}`}
                data-tone={row.tone}
                className="inline-flex items-center gap-1 text-caption text-muted"
              >
                <StatusDot tone={row.tone} />
                {t(`conn.${row.state}`)}
              </span>
            </Row>
          );
        })}
      </Section>
      <Section title={t("status.latency")} note={t("status.latency.detail")} density={density}>
        {LATENCY_FIELDS.map((field) => {
          const stats = latencyStats(engine.sentences, field);
          return (
            <Row
              key={field}
              label={field}
              detail={
                <span
                  data-testid={`latency-${field}-detail`}
                >{`${t("status.avg")} ${msText(stats.avg)} · ${t("status.max")} ${msText(stats.max)} · ${t("status.n", { n: stats.n })}`}</span>
              }
              value={
                <span data-testid={`latency-${field}`} className="text-h3">
                  {msText(stats.last)}
                </span>
              }
            />
          );
        })}
      </Section>
      <Section title={t("status.audio")} density={density}>
        <Row
          label={t("status.tts")}
          detail={`out ${chars.out} · in ${chars.in}`}
          value={String(chars.out + chars.in)}
        />
        <Row label={t("status.buffered")} value={`${oneDecimal(s.outBufferedS)} s / ${oneDecimal(s.inBufferedS)} s`} />
        <Row
          label={t("status.sent")}
          detail={`${t("status.muted")} ${oneDecimal(s.outMutedS)} s / ${oneDecimal(s.inMutedS)} s · ${t("status.held")} ${oneDecimal(s.heldS)} s`}
          value={`${whole(s.outSentS)} s / ${whole(s.inSentS)} s`}
        />
        <Row
          label={t("status.dropped")}
          detail={`${t("status.underruns")}: ${whole(s.underruns)}`}
          value={whole(s.droppedFrames)}
        />
      </Section>
      <Section title={t("status.log")} density={density}>
        <Row label={engine.logs.length ? t("status.log") : t("status.log.empty")} stacked>
          {engine.logs.length > 0 && (
            <>
              <pre
                data-testid="status-log"
                className="max-h-48 select-text overflow-auto whitespace-pre-wrap font-mono text-micro text-ink-2"
              >
                {engine.logs.join("\n")}
              </pre>
              <Button data-testid="status-log-clear" size="sm" variant="ghost" onClick={engine.clearLog}>
                {t("status.log.clear")}
              </Button>
            </>
          )}
        </Row>
      </Section>
    </>
  );
}
