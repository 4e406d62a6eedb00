// The room entry card: create a call room or a video meeting, or join one by code or link.
import { useEffect, useRef, useState } from "react";
import { LangField, LangSheet } from "../kit/LangPick";
import { languageName, translate } from "../i18n/translate";
import { Button, Segmented, Spinner } from "../kit/controls";
import { cx } from "../kit/cx";
import { upcomingRows, type UpcomingMeeting } from "./display";
import { parseRoomCode, type SalaKind } from "./model";
import type { SalaJoinRequest } from "./session";
import type { SalaSession } from "./useSala";
import { CardHeader, Headphones, stopPointer } from "./views";

const t = (key: string, params?: Record<string, unknown>) => translate(key, params);
export type Venue = "video" | "app" | "phone" | null;

export type MeetEntryProps = {
  sala: SalaSession;
  mine: string;
  signedOut: boolean;
  onSignIn: () => void;
  onCreateMeeting: (visibility: "private" | "public") => void;
  onOpenMeeting: (room: string) => void;
  upcoming: UpcomingMeeting[];
  now: number;
  onAgenda: () => void;
  callOpen: boolean;
  resolveVenue: (room: string) => Promise<Venue>;
};

export function WhereOption({ on, title, hint, onPick, badge }: { on: boolean; title: string; hint: string; onPick: () => void; badge?: string }) {
  return (
    <button type="button" role="radio" aria-checked={on} {...stopPointer} onClick={onPick}
      className={cx("flex-1 rounded-sm p-2 text-start", on ? "bg-surface-3 ring-1 ring-accent" : "bg-surface-2")}>
      <span className="flex items-center gap-1 font-head text-body">
        {title}
        {badge && <span aria-label={badge} title={badge} className="h-2 w-2 rounded-pill bg-accent" />}
      </span>
      <span className="text-caption text-muted">{hint}</span>
    </button>
  );
}

export function MeetEntry(props: MeetEntryProps) {
  const { sala, mine, signedOut } = props;
  const entry = sala.entry;
  const [kind, setKind] = useState<SalaKind>(entry?.kind ?? "meeting");
  const [code, setCode] = useState(entry?.room ?? "");
  const [speak, setSpeak] = useState(entry?.speak || mine);
  const [hear, setHear] = useState(entry?.hear || mine);
  const [visibility, setVisibility] = useState<"private" | "public">("private");
  const [listenOnly, setListenOnly] = useState(false);
  const [langsOpen, setLangsOpen] = useState(Boolean(entry?.speak || entry?.hear));
  const [picker, setPicker] = useState<"none" | "speak" | "hear">("none");
  const [venueBusy, setVenueBusy] = useState(false);
  const codeField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!entry) return;
    setKind(entry.kind);
    setCode(entry.room);
    if (entry.hear) setHear(entry.hear);
    if (entry.speak) setSpeak(entry.speak);
    if (entry.hear || entry.speak) setLangsOpen(true);
    if (entry.mode === "join") codeField.current?.focus();
  }, [entry?.kind, entry?.mode, entry?.room, entry?.hear, entry?.speak]); // eslint-disable-line react-hooks/exhaustive-deps

  const parsed = parseRoomCode(code);
  const invalid = entry?.invalid === true || (code.trim() !== "" && parsed === null);
  const busy = sala.busy || venueBusy;
  const request = (room: string, role: SalaJoinRequest["role"]): SalaJoinRequest => ({ room, speaks: speak, hears: hear, callVoice: "auto", visibility, role });

  const start = () => {
    if (signedOut) return props.onSignIn();
    if (kind === "meeting") return props.onCreateMeeting(visibility);
    void sala.create(request("", "participant"));
  };

  const join = async (room: string) => {
    if (signedOut) return props.onSignIn();
    setVenueBusy(true);
    try {
      const venue = await props.resolveVenue(room).catch(() => null);
      if (venue === "video") props.onOpenMeeting(room);
      else await sala.enter(request(room, listenOnly ? "listener" : "participant"));
    } finally {
      setVenueBusy(false);
    }
  };

  if (picker !== "none") {
    const title = t(picker === "speak" ? "sala.speak" : "sala.hear");
    return (
      <LangSheet back={t("meet.title")} title={title} onBack={() => setPicker("none")} onClose={sala.closeEntry}
        value={picker === "speak" ? speak : hear}
        onPick={(c: string) => { (picker === "speak" ? setSpeak : setHear)(c); setPicker("none"); }} />
    );
  }

  const rows = upcomingRows(props.upcoming, props.now);
  return (
    <section data-meet-entry className="flex flex-col gap-3 rounded-lg bg-surface p-4">
      <CardHeader title={t("meet.title")} onClose={sala.closeEntry} closeLabel="sala.cancel" />
      <div>
        <div className="flex items-center justify-between pb-1">
          <span className="text-caption text-muted">{t("meet.upcoming")}</span>
          <button type="button" {...stopPointer} onClick={props.onAgenda} className="text-caption text-ink-2">{t("meet.agenda")}</button>
        </div>
        {rows.length === 0 ? <p data-upcoming-none className="text-caption text-muted">{t("agenda.none")}</p> : rows.map((r) => (
          <div key={r.meeting.id} data-upcoming={r.meeting.id} className="flex items-center gap-2 py-1 text-caption">
            <span className="tabular-nums">{r.time}</span>
            <span className="min-w-0 flex-1 truncate">{r.title}</span>
            <span data-upcoming-label className="text-muted">{"key" in r.label ? t(r.label.key, r.label.params) : r.label.text}</span>
            {r.join && (
              <Button size="sm" variant="secondary" {...stopPointer} data-upcoming-join
                onClick={() => (r.meeting.venue === "app" ? void join(r.meeting.id) : props.onOpenMeeting(r.meeting.id))}>
                {t("meet.join")}
              </Button>
            )}
          </div>
        ))}
      </div>
      <div role="radiogroup" aria-label={t("meet.where")} className="flex gap-2">
        <WhereOption on={kind === "call"} title={t("meet.where.app")} hint={t("meet.where.app.hint")} onPick={() => setKind("call")} badge={props.callOpen ? t("meet.where.app.open") : undefined} />
        <WhereOption on={kind === "meeting"} title={t("meet.where.video")} hint={t("meet.where.video.hint")} onPick={() => setKind("meeting")} />
      </div>
      <div className="flex items-center gap-2">
        <span className="text-caption text-muted">{t("sala.who")}</span>
        <Segmented size="sm" label={t("sala.who")} value={visibility} onChange={setVisibility}
          options={[{ value: "private", label: t("sala.who.private") }, { value: "public", label: t("sala.who.public") }]} />
      </div>
      {langsOpen ? (
        <div data-langs className="flex flex-col gap-2">
          <div className="flex gap-2">
            {!listenOnly && <div data-speak-field className="flex-1"><LangField value={speak} label={t("sala.speak")} quality onOpen={() => setPicker("speak")} /></div>}
            <div className="flex-1"><LangField value={hear} label={t("sala.hear")} onOpen={() => setPicker("hear")} /></div>
          </div>
          <label className="flex items-center gap-2 text-caption">
            <input type="checkbox" data-listen-only checked={listenOnly} onChange={(e) => setListenOnly(e.target.checked)} />
            {t("sala.listenOnly")}
          </label>
        </div>
      ) : (
        <p className="text-caption text-muted">
          {t("meet.langs", { speak: languageName(speak), hear: languageName(hear) })}{" "}
          <button type="button" {...stopPointer} data-langs-change onClick={() => setLangsOpen(true)} className="text-ink-2">{t("meet.langs.change")}</button>
        </p>
      )}
      {sala.error && <p data-entry-error role="alert" className="text-caption text-danger">{t(entry?.mode === "join" ? "start.error.generic" : "sala.error.create")}</p>}
      <Button data-start block {...stopPointer} disabled={busy} onClick={start} icon={sala.busy && !venueBusy ? <Spinner /> : undefined}>
        {signedOut ? t("sala.signIn") : sala.busy && !venueBusy ? t("sala.busy") : t("meet.start")}
      </Button>
      <div className="flex flex-col gap-1">
        <label htmlFor="sala-code" className="text-caption text-muted">{t("meet.code")}</label>
        <div className="flex gap-2">
          <input id="sala-code" ref={codeField} data-code value={code} spellCheck={false} autoComplete="off" aria-invalid={invalid}
            placeholder={t("sala.code.placeholder")} onChange={(e) => setCode(e.target.value)}
            onKeyDown={(e) => { if (e.key === "Enter" && parsed && !busy) void join(parsed.room); }}
            className={cx("h-8 min-w-0 flex-1 rounded-sm bg-surface-2 px-2 text-body", invalid && "ring-1 ring-danger")} />
          <Button size="sm" variant="secondary" data-join {...stopPointer} disabled={!parsed || busy} onClick={() => parsed && void join(parsed.room)}>
            {venueBusy ? <Spinner /> : null}{t("meet.join")}
          </Button>
        </div>
        {invalid && <p data-code-error className="text-caption text-danger">{t("sala.error.invalid_room")}</p>}
      </div>
      <p className="flex items-center gap-1 text-micro text-muted"><Headphones />{t("meet.headphones")}</p>
    </section>
  );
}
