// The 27 speech languages, in the order native code keeps them, with the country of their
// flag, the extra words the picker's search matches and the makers' measured quality.

export type QualityMeasurements = { sttErr: number; comet: number; voiceCer: number };

export type SpeechLang = {
  code: string;
  flag: string;
  search: string;
  quality: QualityMeasurements;
  inherits?: string;
};

const L = (
  code: string,
  flag: string,
  search: string,
  sttErr: number,
  comet: number,
  voiceCer: number,
  inherits?: string,
): SpeechLang => ({
  code,
  flag,
  search,
  quality: { sttErr, comet, voiceCer },
  ...(inherits ? { inherits } : {}),
});

export const SPEECH_LANGS: readonly SpeechLang[] = [
  L("pt", "br", "português portugues brasil brazil", 3.1, 0.8542, 0),
  L("pt-PT", "pt", "português portugues portugal europeu european", 3.1, 0.8497, 0, "pt"),
  L("en", "us", "english inglês", 4, 0.8763, 0.6),
  L("es", "es", "español espanol", 2.9, 0.8557, 0),
  L("it", "it", "italiano", 1.9, 0.8733, 0.8),
  L("fr", "fr", "français francais", 5.2, 0.8688, 1.6),
  L("de", "de", "deutsch", 3.6, 0.8571, 0.7),
  L("nl", "nl", "nederlands dutch", 7.5, 0.8509, 1),
  L("tr", "tr", "türkçe turkce", 4.5, 0.8633, 0),
  L("zh", "cn", "中文 zhongwen mandarin 普通话", 8.2, 0.8547, 7.7),
  L("ja", "jp", "日本語 nihongo", 3.3, 0.8746, 8.1),
  L("ko", "kr", "한국어 hangugeo", 3.7, 0.8696, 1.2),
  L("ru", "ru", "русский russkiy", 3.3, 0.8652, 1.4),
  L("pl", "pl", "polski", 6.1, 0.8601, 0.2),
  L("uk", "ua", "українська ukrainska", 6.5, 0.8645, 2.1),
  L("sv", "se", "svenska", 8.4, 0.8782, 1.3),
  L("vi", "vn", "tiếng việt tieng viet", 7.7, 0.8573, 0.9),
  L("da", "dk", "dansk", 9.1, 0.8832, 4.1),
  L("nb", "no", "norsk bokmål", 8.2, 0.8783, 1.4),
  L("hi", "in", "हिन्दी hindi", 13.8, 0.8212, 5),
  L("ar", "sa", "العربية arabi", 12.6, 0.843, 1.1),
  L("el", "gr", "ελληνικά ellinika", 20.5, 0.8651, 3.8),
  L("id", "id", "bahasa indonesia", 5.3, 0.8793, 1.5),
  L("cs", "cz", "čeština cestina", 9.8, 0.8765, 0.2),
  L("fi", "fi", "suomi", 7.6, 0.8803, 2.2),
  L("ro", "ro", "română romana", 6, 0.8748, 0),
  L("hu", "hu", "magyar", 10.3, 0.8596, 0),
];

export const SUPPORTED_LANGS: readonly string[] = SPEECH_LANGS.map((l) => l.code);

const BY_CODE = new Map(SPEECH_LANGS.map((l) => [l.code, l]));

export function speechLang(code: string): SpeechLang | undefined {
  return BY_CODE.get(code);
}

export function isSupportedSpeechLang(code: unknown): code is string {
  return typeof code === "string" && BY_CODE.has(code);
}
