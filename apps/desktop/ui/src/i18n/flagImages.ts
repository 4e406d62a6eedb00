// Square flag images of the flag countries, from the flag-icons package.
import flag_br from "flag-icons/flags/1x1/br.svg";
import flag_cn from "flag-icons/flags/1x1/cn.svg";
import flag_cz from "flag-icons/flags/1x1/cz.svg";
import flag_de from "flag-icons/flags/1x1/de.svg";
import flag_dk from "flag-icons/flags/1x1/dk.svg";
import flag_es from "flag-icons/flags/1x1/es.svg";
import flag_fi from "flag-icons/flags/1x1/fi.svg";
import flag_fr from "flag-icons/flags/1x1/fr.svg";
import flag_gb from "flag-icons/flags/1x1/gb.svg";
import flag_gr from "flag-icons/flags/1x1/gr.svg";
import flag_hu from "flag-icons/flags/1x1/hu.svg";
import flag_id from "flag-icons/flags/1x1/id.svg";
import flag_in from "flag-icons/flags/1x1/in.svg";
import flag_it from "flag-icons/flags/1x1/it.svg";
import flag_jp from "flag-icons/flags/1x1/jp.svg";
import flag_kr from "flag-icons/flags/1x1/kr.svg";
import flag_mx from "flag-icons/flags/1x1/mx.svg";
import flag_nl from "flag-icons/flags/1x1/nl.svg";
import flag_no from "flag-icons/flags/1x1/no.svg";
import flag_pl from "flag-icons/flags/1x1/pl.svg";
import flag_pt from "flag-icons/flags/1x1/pt.svg";
import flag_ro from "flag-icons/flags/1x1/ro.svg";
import flag_ru from "flag-icons/flags/1x1/ru.svg";
import flag_sa from "flag-icons/flags/1x1/sa.svg";
import flag_se from "flag-icons/flags/1x1/se.svg";
import flag_tr from "flag-icons/flags/1x1/tr.svg";
import flag_ua from "flag-icons/flags/1x1/ua.svg";
import flag_us from "flag-icons/flags/1x1/us.svg";
import flag_vn from "flag-icons/flags/1x1/vn.svg";
import type { FlagCountry } from "./speechPick";

export const FLAG_IMAGES: Record<FlagCountry, string> = {
  br: flag_br,
  cn: flag_cn,
  cz: flag_cz,
  de: flag_de,
  dk: flag_dk,
  es: flag_es,
  fi: flag_fi,
  fr: flag_fr,
  gb: flag_gb,
  gr: flag_gr,
  hu: flag_hu,
  id: flag_id,
  in: flag_in,
  it: flag_it,
  jp: flag_jp,
  kr: flag_kr,
  mx: flag_mx,
  nl: flag_nl,
  no: flag_no,
  pl: flag_pl,
  pt: flag_pt,
  ro: flag_ro,
  ru: flag_ru,
  sa: flag_sa,
  se: flag_se,
  tr: flag_tr,
  ua: flag_ua,
  us: flag_us,
  vn: flag_vn,
};
