// The room entry card: create a call room or a video meeting, or join one by code or link. The
// card only draws: `useMeetEntry` holds its fields and actions, `meetEntryView` what they show.
import { languageName, translate } from "../i18n/translate";
import { Button, Segmented, Spinner } from "../kit/controls";
import { cx } from "../kit/cx";
import { LangField, LangSheet } from "../kit/LangPick";
import { upcomingRows } from "./display";
import { useMeetEntry, type MeetEntryModel, type MeetEntryProps } from "./useMeetEntry";
import { CardHeader, Headphones, stopPointer } from "./views";

export type { MeetEntryProps, Venue } from "./useMeetEntry";

const t = (key: string, params?: Record<string, unknown>) => translate(key, params);

export function WhereOption({
  on,
  title,
  hint,
  onPick,
  badge,
}: {
  on: boolean;
  title: string;
  hint: string;
  onPick: () => void;
  badge?: string;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={on}
      {...stopPointer}
      onClick={onPick}
      className={cx("flex-1 rounded-sm p-2 text-start", on ? "bg-surface-3 ring-1 ring-accent" : "bg-surface-2")}
    >
      <span className="flex items-center gap-1 font-head text-body">
        {title}
        {badge && <span aria-label={badge} title={badge} className="h-2 w-2 rounded-pill bg-accent" />}
      </span>
      <span className="text-caption text-muted">{hint}</span>
    </button>
  );
}

function UpcomingList({ props, join }: { props: MeetEntryProps; join: (room: string) => Promise<void> }) {
  const rows = upcomingRows(props.upcoming, props.now);
  return (
    <div>
      <div className="flex items-center justify-between pb-1">
        <span className="text-caption text-muted">{t("meet.upcoming")}</span>
        <button type="button" {...stopPointer} onClick={props.onAgenda} className="text-caption text-ink-2">
          {t("meet.agenda")}
        </button>
      </div>
      {rows.length === 0 ? (
        <p data-upcoming-none className="text-caption text-muted">
          {t("agenda.none")}
        </p>
      ) : (
        rows.map((r) => (
          <div key={r.meeting.id} data-upcoming={r.meeting.id} className="flex items-center gap-2 py-1 text-caption">
            <span className="tabular-nums">{r.time}</span>
            <span className="min-w-0 flex-1 truncate">{r.title}</span>
            <span data-upcoming-label className="text-muted">
              {"key" in r.label ? t(r.label.key, r.label.params) : r.label.text}
            </span>
            {r.join && (
              <Button
                size="sm"
                variant="secondary"
                {...stopPointer}
                data-upcoming-join
                onClick={() =>
                  r.meeting.venue === "app" ? void join(r.meeting.id) : props.onOpenMeeting(r.meeting.id)
                }
              >
                {t("meet.join")}
              </Button>
            )}
          </div>
        ))
      )}
    </div>
  );
}

function WhereAndWho({ fields, callOpen }: { fields: MeetEntryModel["fields"]; callOpen: boolean }) {
  const { kind, setKind, visibility, setVisibility } = fields;
  return (
    <>
      <div role="radiogroup" aria-label={t("meet.where")} className="flex gap-2">
        <WhereOption
          on={kind === "call"}
          title={t("meet.where.app")}
          hint={t("meet.where.app.hint")}
          onPick={() => setKind("call")}
          badge={callOpen ? t("meet.where.app.open") : undefined}
        />
        <WhereOption
          on={kind === "meeting"}
          title={t("meet.where.video")}
          hint={t("meet.where.video.hint")}
          onPick={() => setKind("meeting")}
        />
      </div>
      <div className="flex items-center gap-2">
        <span className="text-caption text-muted">{t("sala.who")}</span>
        <Segmented
          size="sm"
          label={t("sala.who")}
          value={visibility}
          onChange={setVisibility}
          options={[
            { value: "private", label: t("sala.who.private") },
            { value: "public", label: t("sala.who.public") },
          ]}
        />
      </div>
    </>
  );
}

function Languages({ fields }: { fields: MeetEntryModel["fields"] }) {
  const { speak, hear, listenOnly, setListenOnly, setPicker } = fields;
  if (!fields.langsOpen) {
    return (
      <p className="text-caption text-muted">
        {t("meet.langs", { speak: languageName(speak), hear: languageName(hear) })}{" "}
        <button
          type="button"
          {...stopPointer}
          data-langs-change
          onClick={() => fields.setLangsOpen(true)}
          className="text-ink-2"
        >
          {t("meet.langs.change")}
        </button>
      </p>
    );
  }
  return (
    <div data-langs className="flex flex-col gap-2">
      <div className="flex gap-2">
        {!listenOnly && (
          <div data-speak-field className="flex-1">
            <LangField value={speak} label={t("sala.speak")} quality onOpen={() => setPicker("speak")} />
          </div>
        )}
        <div className="flex-1">
          <LangField value={hear} label={t("sala.hear")} onOpen={() => setPicker("hear")} />
        </div>
      </div>
      <label className="flex items-center gap-2 text-caption">
        <input
          type="checkbox"
          data-listen-only
          checked={listenOnly}
          onChange={(e) => setListenOnly(e.target.checked)}
        />
        {t("sala.listenOnly")}
      </label>
    </div>
  );
}

function CodeJoin({ model }: { model: MeetEntryModel }) {
  const { fields, view, join } = model;
  const { room, invalid, busy } = view;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor="sala-code" className="text-caption text-muted">
        {t("meet.code")}
      </label>
      <div className="flex gap-2">
        <input
          id="sala-code"
          ref={fields.codeField}
          data-code
          value={fields.code}
          spellCheck={false}
          autoComplete="off"
          aria-invalid={invalid}
          placeholder={t("sala.code.placeholder")}
          onChange={(e) => fields.setCode(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && room && !busy) void join(room);
          }}
          className={cx("h-8 min-w-0 flex-1 rounded-sm bg-surface-2 px-2 text-body", invalid && "ring-1 ring-danger")}
        />
        <Button
          size="sm"
          variant="secondary"
          data-join
          {...stopPointer}
          disabled={!room || busy}
          onClick={() => room && void join(room)}
        >
          {view.joinSpinner ? <Spinner /> : null}
          {t("meet.join")}
        </Button>
      </div>
      {invalid && (
        <p data-code-error className="text-caption text-danger">
          {t("sala.error.invalid_room")}
        </p>
      )}
    </div>
  );
}

export function MeetEntry(props: MeetEntryProps) {
  const model = useMeetEntry(props);
  const { fields, view, start, join } = model;
  const { sala } = props;

  if (fields.picker !== "none") {
    const picker = fields.picker;
    return (
      <LangSheet
        back={t("meet.title")}
        title={t(picker === "speak" ? "sala.speak" : "sala.hear")}
        onBack={() => fields.setPicker("none")}
        onClose={sala.closeEntry}
        value={picker === "speak" ? fields.speak : fields.hear}
        onPick={(c: string) => {
          fields.pick(picker === "speak" ? "speak" : "hear", c);
          fields.setPicker("none");
        }}
      />
    );
  }

  return (
    <section data-meet-entry className="flex flex-col gap-3 rounded-lg bg-surface p-4">
      <CardHeader title={t("meet.title")} onClose={sala.closeEntry} closeLabel="sala.cancel" />
      <UpcomingList props={props} join={join} />
      <WhereAndWho fields={fields} callOpen={props.callOpen} />
      <Languages fields={fields} />
      {view.errorKey && (
        <p data-entry-error role="alert" className="text-caption text-danger">
          {t(view.errorKey)}
        </p>
      )}
      <Button
        data-start
        block
        {...stopPointer}
        disabled={view.busy}
        onClick={start}
        icon={view.startSpinner ? <Spinner /> : undefined}
      >
        {t(view.startKey)}
      </Button>
      <CodeJoin model={model} />
      <p className="flex items-center gap-1 text-micro text-muted">
        <Headphones />
        {t("meet.headphones")}
      </p>
    </section>
  );
}
